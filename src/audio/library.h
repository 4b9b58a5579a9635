// FFmpeg's libraries, loaded with dlopen the first time a sound is probed or
// decoded, so commands that never touch audio never pay for their loading
// (they pull in a hundred-odd shared libraries). Only the functions this
// module calls are looked up; the structures are read through the headers of
// the same major versions, which the sonames below pin.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace kluva::pcm::library {

struct Api {
    // libavutil
    decltype(&av_frame_alloc) frame_alloc;
    decltype(&av_frame_free) frame_free;
    decltype(&av_frame_unref) frame_unref;
    decltype(&av_frame_get_buffer) frame_get_buffer;
    decltype(&av_samples_copy) samples_copy;
    decltype(&av_dict_set) dict_set;
    decltype(&av_dict_free) dict_free;
    decltype(&av_strerror) strerror;
    decltype(&av_channel_layout_default) layout_default;
    decltype(&av_channel_layout_copy) layout_copy;
    decltype(&av_channel_layout_compare) layout_compare;
    decltype(&av_channel_layout_uninit) layout_uninit;
    decltype(&av_malloc) malloc;
    decltype(&av_free) free;
    decltype(&av_log_set_level) log_set_level;
    // libavcodec
    decltype(&avcodec_find_decoder) find_decoder;
    decltype(&avcodec_alloc_context3) alloc_context;
    decltype(&avcodec_free_context) free_context;
    decltype(&avcodec_parameters_to_context) parameters_to_context;
    decltype(&avcodec_open2) open_codec;
    decltype(&avcodec_send_packet) send_packet;
    decltype(&avcodec_receive_frame) receive_frame;
    decltype(&avcodec_descriptor_get) descriptor_get;
    decltype(&av_packet_alloc) packet_alloc;
    decltype(&av_packet_free) packet_free;
    decltype(&av_packet_unref) packet_unref;
    // libavformat
    decltype(&avformat_alloc_context) format_alloc;
    decltype(&avformat_open_input) open_input;
    decltype(&avformat_find_stream_info) find_stream_info;
    decltype(&avformat_close_input) close_input;
    decltype(&av_read_frame) read_frame;
    decltype(&avio_alloc_context) avio_alloc;
    decltype(&avio_context_free) avio_free;
    // libswresample
    decltype(&::swr_alloc_set_opts2) resample_alloc;
    decltype(&::swr_init) resample_init;
    decltype(&::swr_convert) resample_convert;
    decltype(&::swr_get_out_samples) resample_out_samples;
    decltype(&::swr_free) resample_free;
};

// The loaded libraries, or nothing when one of them or one of its functions
// is missing. Loaded once per process; later calls cost an atomic load.
Api const* api();

}
