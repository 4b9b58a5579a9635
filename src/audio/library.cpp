/*
 * Opens four FFmpeg libraries by versioned name and fills one table of function pointers from
 * them. The first call to api() runs load(), which opens the libraries, has find() fill each slot,
 * and silences FFmpeg's log. The outcome is all or nothing: callers get a complete table or a null
 * pointer. Either result is kept until the process ends.
 */
#include "audio/library.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

#define KLUVA_STRINGIFY_(x) #x
// The extra level expands the argument before # quotes it, so a version macro defined as 61 gives
// "61" instead of the macro's own name.
#define KLUVA_STRINGIFY(x) KLUVA_STRINGIFY_(x)

namespace kluva::pcm::library {

namespace {

// The names of the major versions the headers describe: a library of another
// major version may lay out its structures differently. Homebrew's
// (libavformat.61.dylib) are opened in its lib/ folder, given by the build.
#if defined(KLUVA_FFMPEG_LIB_DIR)
#define KLUVA_FFMPEG_LIBRARY(name, major) KLUVA_FFMPEG_LIB_DIR "/lib" name "." KLUVA_STRINGIFY(major) ".dylib"
#else
// Adjacent literals join, so "avformat" with major 61 becomes "libavformat.so.61". Without a
// folder in the name, the system loader searches its usual places.
#define KLUVA_FFMPEG_LIBRARY(name, major) "lib" name ".so." KLUVA_STRINGIFY(major)
#endif
constexpr char const* AVUTIL = KLUVA_FFMPEG_LIBRARY("avutil", LIBAVUTIL_VERSION_MAJOR);
constexpr char const* SWRESAMPLE = KLUVA_FFMPEG_LIBRARY("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
constexpr char const* AVCODEC = KLUVA_FFMPEG_LIBRARY("avcodec", LIBAVCODEC_VERSION_MAJOR);
constexpr char const* AVFORMAT = KLUVA_FFMPEG_LIBRARY("avformat", LIBAVFORMAT_VERSION_MAJOR);

// Looks up one function and stores it in `slot`, or null if it is absent. F comes from the slot's
// declared type, but the compiler cannot check that the name matches the slot, so each pair must
// be kept in step by hand.
template<typename F>
bool find(void* handle, char const* name, F& slot)
{
    void* symbol = handle ? ::dlsym(handle, name) : nullptr;
    slot = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

Api const* load()
{
    // The handles stay open for the life of the process: the decoders'
    // code and tables are used from any thread at any time.
    void* util = ::dlopen(AVUTIL, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds every function at opening, so an unresolvable one fails here and not in the
    // middle of a decode.
    void* resample = ::dlopen(SWRESAMPLE, RTLD_NOW | RTLD_LOCAL);
    void* codec = ::dlopen(AVCODEC, RTLD_NOW | RTLD_LOCAL);
    void* format = ::dlopen(AVFORMAT, RTLD_NOW | RTLD_LOCAL);
    if (!util || !resample || !codec || !format)
        return nullptr;
    // Static, because callers keep using its address after load() returns.
    static Api api;
    // The chain stops at the first missing name, leaving later slots null. A field added to Api
    // needs its own find() here; otherwise it stays null while `ok` is still true.
    bool ok = find(util, "av_frame_alloc", api.frame_alloc) && find(util, "av_frame_free", api.frame_free)
        && find(util, "av_frame_unref", api.frame_unref)
        && find(util, "av_frame_get_buffer", api.frame_get_buffer) && find(util, "av_samples_copy", api.samples_copy) && find(util, "av_dict_set", api.dict_set)
        && find(util, "av_dict_free", api.dict_free) && find(util, "av_strerror", api.strerror)
        && find(util, "av_channel_layout_default", api.layout_default)
        && find(util, "av_channel_layout_copy", api.layout_copy)
        && find(util, "av_channel_layout_compare", api.layout_compare)
        && find(util, "av_channel_layout_uninit", api.layout_uninit) && find(util, "av_malloc", api.malloc)
        && find(util, "av_free", api.free) && find(util, "av_log_set_level", api.log_set_level)
        && find(codec, "avcodec_find_decoder", api.find_decoder)
        && find(codec, "avcodec_alloc_context3", api.alloc_context)
        && find(codec, "avcodec_free_context", api.free_context)
        && find(codec, "avcodec_parameters_to_context", api.parameters_to_context)
        && find(codec, "avcodec_open2", api.open_codec) && find(codec, "avcodec_send_packet", api.send_packet)
        && find(codec, "avcodec_receive_frame", api.receive_frame)
        && find(codec, "avcodec_descriptor_get", api.descriptor_get)
        && find(codec, "av_packet_alloc", api.packet_alloc) && find(codec, "av_packet_free", api.packet_free)
        && find(codec, "av_packet_unref", api.packet_unref)
        && find(format, "avformat_alloc_context", api.format_alloc)
        && find(format, "avformat_open_input", api.open_input)
        && find(format, "avformat_find_stream_info", api.find_stream_info)
        && find(format, "avformat_close_input", api.close_input) && find(format, "av_read_frame", api.read_frame)
        && find(format, "avio_alloc_context", api.avio_alloc) && find(format, "avio_context_free", api.avio_free)
        && find(resample, "swr_alloc_set_opts2", api.resample_alloc)
        && find(resample, "swr_init", api.resample_init) && find(resample, "swr_convert", api.resample_convert)
        && find(resample, "swr_get_out_samples", api.resample_out_samples)
        && find(resample, "swr_free", api.resample_free);
    // Must come before the log call below, whose slot may be null after a failed lookup.
    if (!ok)
        return nullptr;
    // The libraries would otherwise print their warnings on our standard
    // error; failures reach the user through the error values instead.
    api.log_set_level(AV_LOG_QUIET);
    return &api;
}

}

Api const* api()
{
    // The language runs this initialiser once, even when several threads arrive together; the
    // others wait for it. A null result is kept too, so a failed load is not tried again.
    static Api const* const loaded = load();
    return loaded;
}

}
