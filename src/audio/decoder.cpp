// Probing and decoding in the process, step for step as the ffmpeg and
// ffprobe command lines do it, so that results do not depend on which of the
// two paths produced them.
#include "audio/audio.h"

#include "audio/internal.h"
#include "audio/library.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kluva::pcm {

namespace {

using library::Api;

using probe::detail::PROBE_FAILED;

// A decoded file above the size limit is refused, as the reader of decoded
// files refuses it. The command line's float WAV file, without the source's
// tags, carries this header: RIFF, an extensible "fmt " chunk, "fact", a
// "LIST" naming the library, "data".
constexpr std::uint64_t MAX_DECODED_BYTES = probe::detail::MAX_DECODED_FILE_BYTES;
constexpr std::uint64_t LIST_BODY = 4 + 8 + ((sizeof(LIBAVFORMAT_IDENT) + 1) & ~std::size_t(1));
constexpr std::uint64_t DECODED_HEADER = 12 + 48 + 12 + 8 + LIST_BODY + 8;

// The command line gives up when more than this share of the decoded
// packets failed (its default maximum error rate, a float).
constexpr float MAX_ERROR_RATE = 2.0f / 3;

// What the resampler flushes at a time once the input has ended.
constexpr int FLUSH_FRAMES = 4096;

std::string error_text(Api const& av, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    if (av.strerror(code, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "Error number %d occurred", code);
    return text;
}

bool overridden(char const* variable)
{
    char const* value = std::getenv(variable);
    return value && *value;
}

// Bytes in memory as a seekable stream.
struct Memory {
    std::string bytes;
    std::size_t at { 0 };
};

int read_memory(void* opaque, std::uint8_t* buffer, int size)
{
    auto& m = *static_cast<Memory*>(opaque);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m.bytes.size() - m.at);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buffer, m.bytes.data() + m.at, n);
    m.at += n;
    return static_cast<int>(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence)
{
    auto& m = *static_cast<Memory*>(opaque);
    if (whence & AVSEEK_SIZE)
        return static_cast<std::int64_t>(m.bytes.size());
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(m.at); break;
    case SEEK_END: base = static_cast<std::int64_t>(m.bytes.size()); break;
    default: return AVERROR(EINVAL);
    }
    std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(m.bytes.size()))
        return AVERROR(EINVAL);
    m.at = static_cast<std::size_t>(target);
    return target;
}

// One output rate's resampler and its buffer. The resampler is rebuilt when
// a frame's format, rate or layout differ from those it was built for
// (`format`, `rate`, `from`, the layout exactly as the decoder gave it);
// every frame is delivered in the layout of the first (`to`).
struct Lane {
    Output* output { nullptr };
    SwrContext* swr { nullptr };
    AVChannelLayout from {};
    AVChannelLayout to {};
    int format { -1 };
    int rate { 0 };
    std::vector<float> buffer;
};

}

struct Source::State {
    Api const* av { nullptr };
    AVFormatContext* format { nullptr };
    AVIOContext* io { nullptr };
    std::unique_ptr<Memory> memory;
    int stream { -1 };
    probe::Info info;

    ~State()
    {
        if (format)
            av->close_input(&format);
        if (io) {
            av->free(io->buffer);
            av->avio_free(&io);
        }
    }
};

namespace {

// Whether every stream's decoder opens, as ffprobe requires before it
// reports anything: a stream it has no decoder for is passed over, one whose
// decoder refuses its parameters fails the probe.
bool decoders_open(Api const& av, AVFormatContext* f)
{
    for (unsigned i = 0; i < f->nb_streams; ++i) {
        AVStream const* stream = f->streams[i];
        if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE)
            continue;
        AVCodec const* codec = av.find_decoder(stream->codecpar->codec_id);
        if (!codec)
            continue;
        AVCodecContext* context = av.alloc_context(codec);
        if (!context)
            return false;
        bool opened = av.parameters_to_context(context, stream->codecpar) >= 0;
        if (opened) {
            context->pkt_timebase = stream->time_base;
            opened = av.open_codec(context, codec, nullptr) >= 0;
        }
        av.free_context(&context);
        if (!opened)
            return false;
    }
    return true;
}

// The probe as ffprobe reports it for "-select_streams a:0" with the
// stream's codec name, rate and channels and the container's duration.
Result<void> describe(Source::State& s)
{
    auto const& av = *s.av;
    AVFormatContext* f = s.format;
    if (!decoders_open(av, f))
        return fail(PROBE_FAILED);
    for (unsigned i = 0; i < f->nb_streams; ++i) {
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.stream = static_cast<int>(i);
            break;
        }
    }
    if (s.stream < 0)
        return fail(PROBE_FAILED);
    AVCodecParameters const* par = f->streams[s.stream]->codecpar;
    AVCodecDescriptor const* descriptor = av.descriptor_get(par->codec_id);
    probe::Info info;
    info.format = descriptor ? descriptor->name : "unknown";
    // ffprobe prints these as signed decimals, which the probe then reads
    // as unsigned numbers of 32 and 16 bits.
    if (par->sample_rate < 0 || par->ch_layout.nb_channels < 0)
        return fail("invalid digit found in string");
    if (par->ch_layout.nb_channels > std::numeric_limits<std::uint16_t>::max())
        return fail("number too large to fit in target type");
    info.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    info.channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
    if (f->duration != AV_NOPTS_VALUE) {
        // Printed with six decimals and read back, as the tool's output is.
        char text[64];
        std::snprintf(text, sizeof text, "%f", static_cast<double>(f->duration) * (1.0 / AV_TIME_BASE));
        double seconds = std::strtod(text, nullptr);
        if (std::isfinite(seconds))
            info.duration = seconds;
    }
    s.info = TRY(probe::detail::checked(std::move(info)));
    return {};
}

Result<void> open_format(Source::State& s, char const* url)
{
    auto const& av = *s.av;
    AVDictionary* options = nullptr;
    av.dict_set(&options, "protocol_whitelist", "file,pipe", 0);
    av.dict_set(&options, "format_whitelist", probe::detail::ACCEPTED_CONTAINERS, 0);
    int opened = av.open_input(&s.format, url, nullptr, &options);
    av.dict_free(&options);
    if (opened < 0) {
        s.format = nullptr;
        return fail(PROBE_FAILED);
    }
    if (av.find_stream_info(s.format, nullptr) < 0)
        return fail(PROBE_FAILED);
    return describe(s);
}

void release_resampler(Api const& av, Lane& lane)
{
    if (lane.swr)
        av.resample_free(&lane.swr);
    av.layout_uninit(&lane.from);
}

void release(Api const& av, Lane& lane)
{
    release_resampler(av, lane);
    av.layout_uninit(&lane.to);
}

std::uint64_t lane_channels(Lane const& lane) { return static_cast<std::uint64_t>(lane.to.nb_channels); }

// The most frames a lane may still deliver within the size limit of a
// decoded file at its rate.
std::uint64_t frames_left(Lane const& lane)
{
    std::uint64_t const most = (MAX_DECODED_BYTES - DECODED_HEADER) / (lane_channels(lane) * 4);
    return most > lane.output->frames ? most - lane.output->frames : 0;
}

// Hands `frames` converted frames of a lane to its output, within the size
// limit of a decoded file at that rate.
void deliver(Lane& lane, int frames)
{
    Output& out = *lane.output;
    if (out.error || frames <= 0)
        return;
    if (static_cast<std::uint64_t>(frames) > frames_left(lane)) {
        out.error = Error::message(probe::detail::DECODED_TOO_LARGE);
        return;
    }
    out.frames += static_cast<std::uint64_t>(frames);
    if (!out.consume)
        return;
    auto taken = out.consume(std::span<float const>(lane.buffer.data(), static_cast<std::size_t>(frames) * lane_channels(lane)),
        static_cast<std::uint16_t>(lane_channels(lane)));
    if (!taken)
        out.error = std::move(taken).error();
}

// Room in the lane's buffer for what converting may give, `frames` at most.
// The buffer never holds more than one frame past the size limit, so a
// source whose frames resample into more than the limit is refused before
// its samples take the memory.
Result<int> room(Lane& lane, int frames)
{
    if (frames < 0)
        return fail("Decode failed: invalid resampler state");
    auto const capped = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(frames), frames_left(lane) + 1));
    std::size_t const need = capped * static_cast<std::size_t>(lane_channels(lane));
    if (lane.buffer.size() < need)
        lane.buffer.resize(need);
    return static_cast<int>(capped);
}

// Converts one decoded frame at a lane's rate. A frame whose format, rate or
// layout differ from the last one's starts a new resampler, as the command
// line rebuilds its filters then; that resampler remixes into the first
// frame's layout, which the command line's output keeps.
Result<void> convert(Api const& av, Lane& lane, AVFrame const* frame)
{
    Output& out = *lane.output;
    bool const same = lane.swr && lane.format == frame->format && lane.rate == frame->sample_rate
        && av.layout_compare(&lane.from, &frame->ch_layout) == 0;
    if (!same) {
        release_resampler(av, lane);
        // A decoder that does not say where its channels go (Speex, SBC,
        // aptX) gives the usual layout for their number.
        AVChannelLayout given {};
        if (av.layout_copy(&lane.from, &frame->ch_layout) < 0 || av.layout_copy(&given, &frame->ch_layout) < 0)
            return fail("Decode failed: " + error_text(av, AVERROR(ENOMEM)));
        if (given.order == AV_CHANNEL_ORDER_UNSPEC)
            av.layout_default(&given, given.nb_channels);
        if (given.nb_channels <= 0) {
            av.layout_uninit(&given);
            return fail("Decode failed: " + error_text(av, AVERROR(EINVAL)));
        }
        if (lane.format < 0) {
            if (av.layout_copy(&lane.to, &given) < 0) {
                av.layout_uninit(&given);
                return fail("Decode failed: " + error_text(av, AVERROR(ENOMEM)));
            }
            out.channels = static_cast<std::uint16_t>(std::min(lane.to.nb_channels, 65535));
        }
        lane.format = frame->format;
        lane.rate = frame->sample_rate;
        int made = av.resample_alloc(&lane.swr, &lane.to, AV_SAMPLE_FMT_FLT, static_cast<int>(out.rate),
            &given, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av.layout_uninit(&given);
        if (made >= 0)
            made = av.resample_init(lane.swr);
        if (made < 0)
            return fail("Decode failed: " + error_text(av, made));
    }
    if (out.error)
        return {};
    int const cap = TRY(room(lane, av.resample_out_samples(lane.swr, frame->nb_samples)));
    auto* target = reinterpret_cast<std::uint8_t*>(lane.buffer.data());
    int got = av.resample_convert(lane.swr, &target, cap, const_cast<std::uint8_t const**>(frame->extended_data), frame->nb_samples);
    if (got < 0)
        return fail("Decode failed: " + error_text(av, got));
    deliver(lane, got);
    return {};
}

Result<void> flush(Api const& av, Lane& lane)
{
    while (lane.swr && !lane.output->error) {
        int const cap = TRY(room(lane, std::max(FLUSH_FRAMES, av.resample_out_samples(lane.swr, 0))));
        auto* target = reinterpret_cast<std::uint8_t*>(lane.buffer.data());
        int got = av.resample_convert(lane.swr, &target, cap, nullptr, 0);
        if (got < 0)
            return fail("Decode failed: " + error_text(av, got));
        if (got == 0)
            break;
        deliver(lane, got);
    }
    return {};
}

// A copy of a decoded frame for the outputs converted apart. The copies'
// buffers are ours and go round between the two threads, so the decoder's
// own buffers never leave its thread and no fresh memory is touched.
struct Copy {
    AVFrame* frame { nullptr };
    int capacity { 0 };
};

// Copies go from the decoder's thread to the one that converts them. That
// thread sleeps only on an empty queue and is woken when a batch has
// gathered or the decode ends, and the decoder only when the queue is full,
// so most hand-overs cost a queue operation rather than a wake-up.
class Handover {
public:
    explicit Handover(Api const& av) : av_(av) {}
    Handover(Handover const&) = delete;
    Handover& operator=(Handover const&) = delete;
    ~Handover()
    {
        for (Copy& copy : queue_)
            av_.frame_free(&copy.frame);
        for (Copy& copy : spare_)
            av_.frame_free(&copy.frame);
        av_.frame_free(&taken_.frame);
    }

    // Decoder side: `frame` copied and queued. False once the converting
    // side has stopped; an error when there is no memory for the copy.
    Result<bool> put(AVFrame const* frame)
    {
        Copy copy;
        {
            std::lock_guard held(lock_);
            if (stopped_)
                return false;
            if (!spare_.empty()) {
                copy = spare_.back();
                spare_.pop_back();
            }
        }
        TRY(fill(copy, frame));
        std::unique_lock held(lock_);
        queue_.push_back(copy);
        if (converter_waiting_ && queue_.size() >= BATCH)
            wake_converter_.notify_one();
        if (queue_.size() >= MOST) {
            decoder_waiting_ = true;
            wake_decoder_.wait(held, [&] { return stopped_ || queue_.size() <= MOST / 2; });
            decoder_waiting_ = false;
        }
        return !stopped_;
    }

    // Decoder side: no more frames.
    void close()
    {
        std::lock_guard held(lock_);
        closed_ = true;
        wake_converter_.notify_one();
    }

    bool stopped()
    {
        std::lock_guard held(lock_);
        return stopped_;
    }

    // Converter side. Takes back the last copy handed out (null at first)
    // and returns the next, or null at the end.
    AVFrame* take(AVFrame* done)
    {
        std::unique_lock held(lock_);
        give_back(done);
        if (queue_.empty()) {
            converter_waiting_ = true;
            wake_converter_.wait(held, [&] { return closed_ || queue_.size() >= BATCH; });
            converter_waiting_ = false;
        }
        if (queue_.empty())
            return nullptr;
        taken_ = queue_.front();
        queue_.pop_front();
        if (decoder_waiting_ && queue_.size() <= MOST / 2)
            wake_decoder_.notify_one();
        return taken_.frame;
    }

    // Converter side: nothing more is wanted; the decoder stops putting.
    void stop(AVFrame* done)
    {
        std::lock_guard held(lock_);
        give_back(done);
        stopped_ = true;
        wake_decoder_.notify_one();
    }

private:
    static constexpr std::size_t BATCH = 32;
    static constexpr std::size_t MOST = 128;

    void give_back(AVFrame* done)
    {
        if (done) {
            spare_.push_back(taken_);
            taken_ = {};
        }
    }

    // The frame's samples into the copy, whose buffer is kept when its
    // format and layout still fit.
    Result<void> fill(Copy& copy, AVFrame const* frame)
    {
        if (!copy.frame)
            copy.frame = av_.frame_alloc();
        if (!copy.frame)
            return fail_errno(ENOMEM);
        AVFrame* c = copy.frame;
        bool const fits = c->buf[0] && c->format == frame->format && copy.capacity >= frame->nb_samples
            && av_.layout_compare(&c->ch_layout, &frame->ch_layout) == 0;
        if (!fits) {
            av_.frame_unref(c);
            copy.capacity = 0;
            c->format = frame->format;
            c->nb_samples = frame->nb_samples;
            if (av_.layout_copy(&c->ch_layout, &frame->ch_layout) < 0 || av_.frame_get_buffer(c, 0) < 0) {
                av_.frame_unref(c);
                av_.frame_free(&copy.frame);
                return fail_errno(ENOMEM);
            }
            copy.capacity = frame->nb_samples;
        }
        c->nb_samples = frame->nb_samples;
        c->sample_rate = frame->sample_rate;
        av_.samples_copy(c->extended_data, frame->extended_data, 0, 0, frame->nb_samples, frame->ch_layout.nb_channels,
            static_cast<AVSampleFormat>(frame->format));
        return {};
    }

    Api const& av_;
    std::mutex lock_;
    std::condition_variable wake_converter_;
    std::condition_variable wake_decoder_;
    std::deque<Copy> queue_;
    std::vector<Copy> spare_;
    Copy taken_;
    bool converter_waiting_ { false };
    bool decoder_waiting_ { false };
    bool closed_ { false };
    bool stopped_ { false };
};

}

Source::Source(std::unique_ptr<State> state) : state_(std::move(state)) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

bool Source::available()
{
    for (char const* variable : { "KLUVA_AFINFO", "KLUVA_AFCONVERT", "KLUVA_FFPROBE", "KLUVA_FFMPEG" })
        if (overridden(variable))
            return false;
    return library::api() != nullptr;
}

Result<Source> Source::open(std::filesystem::path const& path)
{
    auto state = std::make_unique<State>();
    state->av = library::api();
    if (!state->av)
        return fail(PROBE_FAILED);
    std::string url = probe::tool_argument(path);
    TRY(open_format(*state, url.c_str()));
    return Source(std::move(state));
}

Result<Source> Source::open_bytes(std::string bytes)
{
    auto state = std::make_unique<State>();
    state->av = library::api();
    if (!state->av)
        return fail(PROBE_FAILED);
    auto const& av = *state->av;
    state->memory = std::make_unique<Memory>();
    state->memory->bytes = std::move(bytes);
    constexpr int IO_BUFFER = 32768;
    auto* buffer = static_cast<unsigned char*>(av.malloc(IO_BUFFER));
    if (!buffer)
        return fail_errno(ENOMEM);
    state->io = av.avio_alloc(buffer, IO_BUFFER, 0, state->memory.get(), read_memory, nullptr, seek_memory);
    if (!state->io) {
        av.free(buffer);
        return fail_errno(ENOMEM);
    }
    state->format = av.format_alloc();
    if (!state->format)
        return fail_errno(ENOMEM);
    state->format->pb = state->io;
    state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    TRY(open_format(*state, ""));
    return Source(std::move(state));
}

probe::Info const& Source::info() const { return state_->info; }

Result<void> Source::decode(std::span<Output> outputs)
{
    auto const& av = *state_->av;
    AVFormatContext* f = state_->format;
    AVStream* stream = f->streams[state_->stream];
    for (unsigned i = 0; i < f->nb_streams; ++i)
        f->streams[i]->discard = static_cast<int>(i) == state_->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    for (Output& out : outputs) {
        out.channels = static_cast<std::uint16_t>(std::min(stream->codecpar->ch_layout.nb_channels, 65535));
        out.frames = 0;
        out.error.reset();
    }

    AVCodec const* codec = av.find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return fail("Decode failed: " + error_text(av, AVERROR_DECODER_NOT_FOUND));
    struct Owned {
        Api const& av;
        AVCodecContext* context { nullptr };
        AVPacket* packet { nullptr };
        AVFrame* frame { nullptr };
        std::vector<Lane> lanes;
        ~Owned()
        {
            for (auto& lane : lanes)
                release(av, lane);
            av.frame_free(&frame);
            av.packet_free(&packet);
            av.free_context(&context);
        }
    } own { av, nullptr, nullptr, nullptr, {} };
    own.context = av.alloc_context(codec);
    own.packet = av.packet_alloc();
    own.frame = av.frame_alloc();
    if (!own.context || !own.packet || !own.frame)
        return fail_errno(ENOMEM);
    AVCodecContext* context = own.context;
    int status = av.parameters_to_context(context, stream->codecpar);
    if (status < 0)
        return fail("Decode failed: " + error_text(av, status));
    context->pkt_timebase = stream->time_base;
    // A stream that does not say where its channels go gets the usual
    // layout for their number, as the command line guesses it.
    if (context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av.layout_default(&context->ch_layout, context->ch_layout.nb_channels);
    AVDictionary* options = nullptr;
    av.dict_set(&options, "threads", (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? "1" : "auto", 0);
    status = av.open_codec(context, codec, &options);
    av.dict_free(&options);
    if (status < 0)
        return fail("Decode failed: " + error_text(av, status));

    for (Output& out : outputs) {
        Lane lane;
        lane.output = &out;
        own.lanes.push_back(std::move(lane));
    }

    std::uint64_t decoded = 0;
    std::uint64_t failed = 0;
    int last_error = 0;

    // The lanes converted apart, when a thread can be had for them.
    std::vector<Lane*> here;
    std::vector<Lane*> apart;
    for (Lane& lane : own.lanes)
        (lane.output->apart ? apart : here).push_back(&lane);
    auto stopped = [](std::vector<Lane*> const& lanes) {
        for (Lane const* lane : lanes)
            if (!lane->output->error)
                return false;
        return true;
    };
    // One frame to each of `lanes`; false once none of them wants more.
    auto to_lanes = [&](std::vector<Lane*> const& lanes, AVFrame const* frame) -> Result<bool> {
        for (Lane* lane : lanes)
            TRY(convert(av, *lane, frame));
        return !stopped(lanes);
    };

    Handover handover(av);
    std::optional<Error> converter_error;
    std::thread converter;
    if (!apart.empty()) {
        try {
            converter = std::thread([&] {
                AVFrame* frame = nullptr;
                while ((frame = handover.take(frame))) {
                    Result<bool> going = false;
                    // Out of memory on this thread ends the decode with the
                    // system's text rather than the process.
                    try {
                        going = to_lanes(apart, frame);
                    } catch (std::bad_alloc const&) {
                        going = fail_errno(ENOMEM);
                    }
                    if (!going || !*going) {
                        if (!going)
                            converter_error = std::move(going).error();
                        handover.stop(frame);
                        return;
                    }
                }
            });
        } catch (std::system_error const&) {
            here.insert(here.end(), apart.begin(), apart.end());
            apart.clear();
        }
    }
    struct Joined {
        Handover& handover;
        std::thread& thread;
        ~Joined()
        {
            handover.close();
            if (thread.joinable())
                thread.join();
        }
    } joined { handover, converter };
    bool apart_going = !apart.empty();

    // One packet (or the end of the input when `packet` is null) through
    // the decoder, and every frame it gives to the outputs. A failure is
    // counted, not fatal, as on the command line.
    auto pass = [&](AVPacket const* packet) -> Result<bool> {
        int sent = av.send_packet(context, packet);
        if (sent < 0 && sent != AVERROR_EOF) {
            ++failed;
            last_error = sent;
            return true;
        }
        for (;;) {
            int got = av.receive_frame(context, own.frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0) {
                ++failed;
                last_error = got;
                return true;
            }
            ++decoded;
            auto converted = to_lanes(here, own.frame);
            if (converted && apart_going) {
                auto put = handover.put(own.frame);
                if (!put)
                    converted = std::unexpected(std::move(put).error());
                else
                    apart_going = *put;
            }
            av.frame_unref(own.frame);
            if (!converted)
                return std::unexpected(std::move(converted).error());
            if (!*converted && !apart_going)
                return false;
        }
    };

    bool going = true;
    while (going) {
        int read = av.read_frame(f, own.packet);
        if (read == AVERROR(EAGAIN))
            continue;
        // A read error ends the input where it is, as it does for the tool.
        if (read < 0)
            break;
        if (own.packet->stream_index == state_->stream)
            going = TRY(pass(own.packet));
        av.packet_unref(own.packet);
    }
    if (going)
        TRY(pass(nullptr));
    handover.close();
    if (converter.joinable())
        converter.join();
    if (converter_error)
        return std::unexpected(std::move(*converter_error));
    if (static_cast<float>(decoded + failed) * MAX_ERROR_RATE < static_cast<float>(failed))
        return fail("Decode failed: " + error_text(av, last_error));
    for (Lane& lane : own.lanes)
        TRY(flush(av, lane));
    return {};
}

}
