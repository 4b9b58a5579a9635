#include "audio/audio.h"

#include "base/paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <utility>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kluva::pcm {

namespace {

// Decoded material above this size is refused before it is read, so one
// oversized input cannot take the machine's memory.
constexpr std::uint64_t MAX_WAV_BYTES = 268'435'456;

// −1 dBFS on the 24-bit scale: 2^23 × 10^(−1/20), rounded down.
constexpr double CEILING = 7'476'354.0;
constexpr double FULL_SCALE = 8'388'608.0;

constexpr std::size_t WRITE_BUFFER = 8192;

constexpr std::uint16_t TAG_PCM = 1;
constexpr std::uint16_t TAG_FLOAT = 3;
constexpr std::uint16_t TAG_EXTENSIBLE = 0xFFFE;

std::uint16_t u16(std::string_view bytes, std::size_t at)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(std::string_view bytes, std::size_t at)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put16(char* out, std::uint16_t value)
{
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

void put32(char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The 44-byte header of a plain WAV file: RIFF size with the pad byte an odd
// data size needs, a 16-byte "fmt " chunk, then the "data" chunk header.
void put_header(char* h, std::uint16_t tag, std::uint16_t channels, std::uint32_t sample_rate,
    std::uint16_t bits, std::uint64_t data_bytes)
{
    std::uint32_t const frame = static_cast<std::uint32_t>(channels) * (bits / 8);
    std::uint32_t const pad = data_bytes & 1;
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<std::uint32_t>(data_bytes + pad + 36));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, tag);
    put16(h + 22, channels);
    put32(h + 24, sample_rate);
    put32(h + 28, frame * sample_rate);
    put16(h + 32, static_cast<std::uint16_t>(frame));
    put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, static_cast<std::uint32_t>(data_bytes));
}

// Files from this size on are mapped rather than copied (see audio.h): the
// mapping hands over cached pages in one call, where a heap copy first has to
// fault in and clear every page of fresh memory, then copy into it. Smaller
// files are cheaper to copy than to map.
constexpr std::uint64_t MAP_FROM_BYTES = 1 << 20;

// A whole file: either a read-only mapping or a heap copy.
struct Loaded {
    std::string bytes;
    std::shared_ptr<void const> mapping;
    std::size_t mapped_size { 0 };
};

// Maps `size` bytes of `fd` read-only with every page present, or nothing
// when the file system cannot map it (the caller then copies the file).
std::shared_ptr<void const> map_whole(int fd, std::size_t size)
{
#ifdef MAP_POPULATE
    int const flags = MAP_PRIVATE | MAP_POPULATE;
#else
    int const flags = MAP_PRIVATE;
#endif
    void* at = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (at == MAP_FAILED)
        return nullptr;
    return std::shared_ptr<void const>(at, [size](void const* p) { ::munmap(const_cast<void*>(p), size); });
}

// A file opened for reading, closed at the end of its scope.
struct Descriptor {
    int fd { -1 };
    Descriptor() = default;
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens `path` for reading within the size limit, checked on the path and
// again on the file actually opened, whose status lands in `info`.
Result<Descriptor> open_limited(std::filesystem::path const& path, struct stat& info)
{
    if (::stat(path.c_str(), &info) != 0)
        return fail_errno();
    if (static_cast<std::uint64_t>(info.st_size) > MAX_WAV_BYTES)
        return fail("Decoded WAV exceeds the 256 MiB demo limit");
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return fail_errno();
    if (::fstat(file.fd, &info) != 0)
        return fail_errno();
    if (static_cast<std::uint64_t>(info.st_size) > MAX_WAV_BYTES)
        return fail("Decoded WAV exceeds the 256 MiB demo limit");
    return file;
}

// Reads a whole file into one buffer sized from the file system, so the
// samples live in exactly one copy. A file that grows past the limit while it
// is read is refused like one that was too large to begin with.
Result<Loaded> read_limited(std::filesystem::path const& path)
{
    struct stat info {};
    Descriptor const file = TRY(open_limited(path, info));
    int const fd = file.fd;
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= MAP_FROM_BYTES) {
        auto const size = static_cast<std::size_t>(info.st_size);
        if (auto mapping = map_whole(fd, size)) {
            Loaded loaded;
            loaded.mapping = std::move(mapping);
            loaded.mapped_size = size;
            return loaded;
        }
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    while (used < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    // A file that grew after it was measured is read on through a small
    // buffer, so the common case never copies the big one; the limit still
    // holds for what it grew to.
    char more[65536];
    for (;;) {
        ssize_t got = ::read(fd, more, sizeof more);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (got == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(got) > MAX_WAV_BYTES)
            return fail("Decoded WAV exceeds the 256 MiB demo limit");
        bytes.append(more, static_cast<std::size_t>(got));
    }
    Loaded loaded;
    loaded.bytes = std::move(bytes);
    return loaded;
}

class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd) {}
    FileWriter(FileWriter const&) = delete;
    FileWriter& operator=(FileWriter const&) = delete;
    ~FileWriter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Room for `n` more bytes, flushing first when the buffer cannot take them.
    Result<char*> reserve(std::size_t n)
    {
        if (used_ + n > WRITE_BUFFER)
            TRY(flush());
        char* at = buffer_ + used_;
        used_ += n;
        return at;
    }

    Result<void> flush()
    {
        TRY(write_all(fd_, std::string_view(buffer_, used_)));
        used_ = 0;
        return {};
    }

    Result<void> close()
    {
        TRY(flush());
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return fail_errno();
        return {};
    }

    char* raw() { return buffer_; }
    std::size_t& used() { return used_; }

private:
    int fd_;
    char buffer_[WRITE_BUFFER];
    std::size_t used_ { 0 };
};

// gain × s on the 24-bit scale, rounded half away from zero and kept inside
// the ceiling. Clamping before rounding gives the same value as rounding,
// saturating to 32 bits and clamping, because the ceiling is a whole number;
// a NaN product becomes 0, as a saturating float-to-integer cast makes it.
// Adding the largest double below one half and truncating rounds half away
// from zero exactly for every magnitude below 2^52, far above the ceiling.
// Branch-free, so the compiler can convert several samples at once.
inline std::int32_t to24(float sample, double gain)
{
    constexpr double JUST_BELOW_HALF = 0.49999999999999994;
    double v = gain * static_cast<double>(sample) * FULL_SCALE;
    v = v > CEILING ? CEILING : v;
    v = v < -CEILING ? -CEILING : v;
    v = v == v ? v : 0.0;
    return static_cast<std::int32_t>(v + std::copysign(JUST_BELOW_HALF, v));
}

// to24 at gain 1, in float: scaling by 2^23, the comparisons with the
// ceiling (a float too) and adding the largest float below one half are
// exact or round exactly as in double, so every float gives to24's value
// (checked once over all 2^32 of them). Eight samples per instruction where
// double arithmetic takes four.
inline std::int32_t to24_unity(float sample)
{
    constexpr float CEILING_F = 7'476'354.0f;
    constexpr float JUST_BELOW_HALF_F = 0.49999997f;
    float v = sample * 8'388'608.0f;
    v = v > CEILING_F ? CEILING_F : v;
    v = v < -CEILING_F ? -CEILING_F : v;
    v = v == v ? v : 0.0f;
    return static_cast<std::int32_t>(v + std::copysign(JUST_BELOW_HALF_F, v));
}

// `n` samples at `gain` as 24-bit values at `out`, each stored as 4 bytes of
// which the next sample overwrites the top one (so one byte past the end is
// written). Converted a block at a time, which vectorises (this file is
// built without trapping math, so the comparisons need no branches), then
// stored.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
[[gnu::target_clones("avx2", "default")]]
#endif
void put24(float const* samples, std::size_t n, double gain, char* out)
{
    constexpr std::size_t BLOCK = 64;
    std::int32_t converted[BLOCK];
    for (std::size_t done = 0; done < n; done += BLOCK) {
        std::size_t const m = std::min(BLOCK, n - done);
        if (gain == 1.0) {
            for (std::size_t i = 0; i < m; ++i)
                converted[i] = to24_unity(samples[done + i]);
        } else {
            for (std::size_t i = 0; i < m; ++i)
                converted[i] = to24(samples[done + i], gain);
        }
        for (std::size_t i = 0; i < m; ++i) {
            // Little-endian hosts: the low three bytes come first.
            auto value = static_cast<std::uint32_t>(converted[i]);
            std::memcpy(out + 3 * (done + i), &value, 4);
        }
    }
}
}

Result<Wave> Wave::read(std::filesystem::path const& path, Encoding encoding, Empty empty)
{
    auto loaded = TRY(read_limited(path));
    if (!loaded.mapping) {
        auto wave = TRY(parse_view(loaded.bytes, encoding, empty));
        wave.bytes_ = std::move(loaded.bytes);
        return wave;
    }
    auto wave = TRY(parse_view(std::string_view(static_cast<char const*>(loaded.mapping.get()), loaded.mapped_size), encoding, empty));
    wave.mapping_ = std::move(loaded.mapping);
    wave.mapped_size_ = loaded.mapped_size;
    return wave;
}

Result<Wave> read_decoded(std::filesystem::path const& path, Encoding encoding, Empty empty)
{
    auto wave = Wave::read(path, encoding, empty);
    if (wave || wave.error().os_error())
        return wave;
    struct statvfs disk {};
    if (::statvfs(path.parent_path().c_str(), &disk) == 0 && disk.f_bavail == 0)
        return fail_errno(ENOSPC);
    return wave;
}

Result<Wave> Wave::parse(std::string bytes, Encoding encoding)
{
    // The wave keeps offsets, not pointers, so the string may move in.
    auto wave = TRY(parse_view(bytes, encoding));
    wave.bytes_ = std::move(bytes);
    return wave;
}

Result<Wave> Wave::parse_view(std::string_view view, Encoding encoding, Empty empty)
{
    if (view.size() > MAX_WAV_BYTES)
        return fail("Decoded WAV exceeds the 256 MiB demo limit");
    std::size_t const size = view.size();

    if (size < 12 || view.substr(0, 4) != "RIFF" || view.substr(8, 4) != "WAVE")
        return fail("Expected RIFF/WAVE");
    if (size < 20)
        return fail("Missing WAV format");

    bool have_format = false;
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool have_data = false;
    std::size_t data_start = 0;
    std::size_t data_end = 0;

    // 64-bit offsets: a chunk size near 4 GiB must not wrap around.
    std::uint64_t at = 12;
    while (at + 8 <= size) {
        std::string_view id = view.substr(static_cast<std::size_t>(at), 4);
        std::uint64_t chunk_size = u32(view, static_cast<std::size_t>(at + 4));
        std::uint64_t body = at + 8;
        if (body + chunk_size > size)
            return fail("Truncated WAV chunk");
        if (id == "fmt " && chunk_size >= 16) {
            auto b = static_cast<std::size_t>(body);
            have_format = true;
            tag = u16(view, b);
            channels = u16(view, b + 2);
            sample_rate = u32(view, b + 4);
            bits = u16(view, b + 14);
            if (chunk_size >= 40 && tag == TAG_EXTENSIBLE)
                tag = u16(view, b + 24);
        } else if (id == "data") {
            have_data = true;
            data_start = static_cast<std::size_t>(body);
            data_end = static_cast<std::size_t>(body + chunk_size);
        }
        at = body + chunk_size + (chunk_size & 1);
    }

    if (!have_format)
        return fail("Missing WAV format");
    if (!have_data)
        return fail("Missing PCM data");

    bool const want_float = encoding == Encoding::Float32;
    std::size_t const data_size = data_end - data_start;
    bool ok = tag == (want_float ? TAG_FLOAT : TAG_PCM)
        && bits == (want_float ? 32 : 24)
        && (channels == 1 || channels == 2)
        && sample_rate != 0
        && (data_size != 0 || empty == Empty::Allowed);
    if (ok)
        ok = data_size % (static_cast<std::size_t>(channels) * bits / 8) == 0;
    if (!ok)
        return fail("Unsupported WAV encoding or frame layout");

    Wave wave;
    wave.data_start_ = data_start;
    wave.data_end_ = data_end;
    wave.sample_rate_ = sample_rate;
    wave.channels_ = channels;
    wave.encoding_ = encoding;
    return wave;
}

std::size_t Wave::sample_count() const
{
    return (data_end_ - data_start_) / (encoding_ == Encoding::Float32 ? 4 : 3);
}

float Wave::float_sample(std::size_t i) const
{
    float value;
    std::memcpy(&value, bytes().data() + data_start_ + 4 * i, sizeof value);
    return value;
}

Result<double> Wave::float_peak() const
{
    if (encoding_ != Encoding::Float32)
        return fail("Unsupported WAV encoding or frame layout");
    // For IEEE floats without their sign bit, the order of the bit patterns
    // as integers is the order of the magnitudes, and every infinity or NaN
    // lies above every finite value; so one integer maximum finds both the
    // peak and whether any sample is not finite, in a loop the compiler
    // vectorises.
    constexpr std::uint32_t MAGNITUDE = 0x7FFF'FFFF;
    constexpr std::uint32_t NOT_FINITE = 0x7F80'0000;
    char const* data = bytes().data() + data_start_;
    std::uint32_t const largest = detail::largest_in_parallel(sample_count(), [data](std::size_t first, std::size_t last) {
        std::uint32_t found = 0;
        for (std::size_t i = first; i < last; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, data + 4 * i, sizeof bits);
            found = std::max(found, bits & MAGNITUDE);
        }
        return found;
    });
    if (largest >= NOT_FINITE)
        return fail("Non-finite audio sample");
    float peak;
    std::memcpy(&peak, &largest, sizeof peak);
    return static_cast<double>(peak);
}

std::vector<std::int32_t> Wave::samples() const
{
    std::size_t const count = (data_end_ - data_start_) / 3;
    std::vector<std::int32_t> out;
    out.reserve(count);
    auto const* p = reinterpret_cast<unsigned char const*>(bytes().data() + data_start_);
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        auto raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
            | (static_cast<std::uint32_t>(p[2]) << 16);
        // Sign-extend from bit 23.
        out.push_back(static_cast<std::int32_t>(raw << 8) >> 8);
    }
    return out;
}

std::string detail::float_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t data_bytes)
{
    std::string header(44, '\0');
    put_header(header.data(), TAG_FLOAT, channels, sample_rate, 32, data_bytes);
    return header;
}

double gain_for(bool normalize, double peak)
{
    if (peak == 0.0)
        return 1.0;
    double fit = CEILING / (peak * FULL_SCALE);
    return normalize ? fit : std::min(fit, 1.0);
}

Result<double> Wave::write24(std::filesystem::path const& path, bool normalize, double peak) const
{
    if (encoding_ != Encoding::Float32)
        return fail("Unsupported WAV encoding or frame layout");

    double const gain = gain_for(normalize, peak);

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail_errno();
    auto writer = std::make_unique<FileWriter>(fd);

    std::size_t const count = sample_count();
    std::uint64_t const data_bytes = static_cast<std::uint64_t>(count) * 3;
    std::uint32_t const pad = data_bytes & 1;

    char* header = TRY(writer->reserve(44));
    put_header(header, TAG_PCM, channels_, sample_rate_, 24, data_bytes);

    // Whole samples per refill, so the inner loops never check for room.
    // Each sample is stored as 4 bytes of which the next sample overwrites
    // the top one, so one spare byte stays free at the end of the buffer.
    char const* source = bytes().data() + data_start_;
    std::int32_t converted[WRITE_BUFFER / 3];
    std::size_t done = 0;
    while (done < count) {
        std::size_t& used = writer->used();
        std::size_t room = (WRITE_BUFFER - used - 1) / 3;
        if (used + 1 >= WRITE_BUFFER || room == 0) {
            TRY(writer->flush());
            continue;
        }
        std::size_t n = std::min(room, count - done);
        for (std::size_t i = 0; i < n; ++i) {
            float sample;
            std::memcpy(&sample, source + 4 * (done + i), sizeof sample);
            converted[i] = to24(sample, gain);
        }
        char* out = writer->raw() + used;
        for (std::size_t i = 0; i < n; ++i) {
            // Little-endian hosts: the low three bytes come first.
            auto value = static_cast<std::uint32_t>(converted[i]);
            std::memcpy(out + 3 * i, &value, 4);
        }
        used += 3 * n;
        done += n;
    }
    if (pad) {
        char* zero = TRY(writer->reserve(1));
        *zero = 0;
    }
    TRY(writer->close());
    return gain;
}

Wave Wave::from_floats(std::vector<float> const& interleaved, std::uint32_t sample_rate, std::uint16_t channels)
{
    std::size_t const data_bytes = interleaved.size() * 4;
    std::string bytes(44 + data_bytes, '\0');
    char* h = bytes.data();
    put_header(h, TAG_FLOAT, channels, sample_rate, 32, data_bytes);
    if (data_bytes != 0)
        std::memcpy(h + 44, interleaved.data(), data_bytes);

    Wave wave;
    wave.bytes_ = std::move(bytes);
    wave.data_start_ = 44;
    wave.data_end_ = 44 + data_bytes;
    wave.sample_rate_ = sample_rate;
    wave.channels_ = channels;
    wave.encoding_ = Encoding::Float32;
    return wave;
}

struct Writer24::State {
    int fd { -1 };
    std::uint16_t channels { 0 };
    std::uint32_t sample_rate { 0 };
    std::uint64_t data_bytes { 0 };
    std::size_t used { 0 };
    // Whole samples per flush, with the spare byte the 4-byte stores need.
    char buffer[3 * 21845 + 1];

    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Bytes handed to the system and not yet asked to go to the disk.
    std::uint64_t written { 0 };
    std::uint64_t unsent { 0 };

    Result<void> flush()
    {
        TRY(write_all(fd, std::string_view(buffer, used)));
        written += used;
        unsent += used;
        used = 0;
#ifdef SYNC_FILE_RANGE_WRITE
        // The result is synced before it is published; starting the
        // writeback as the data comes leaves little for that sync to wait for.
        constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;
        if (unsent >= WRITEBACK_STEP) {
            ::sync_file_range(fd, static_cast<off_t>(written - unsent), static_cast<off_t>(unsent), SYNC_FILE_RANGE_WRITE);
            unsent = 0;
        }
#endif
        return {};
    }
};

Writer24::Writer24(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer24::Writer24(Writer24&&) noexcept = default;
Writer24& Writer24::operator=(Writer24&&) noexcept = default;
Writer24::~Writer24() = default;

Result<Writer24> Writer24::create(std::filesystem::path const& path, std::uint16_t channels, std::uint32_t sample_rate)
{
    auto state = std::make_unique<State>();
    state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state->fd < 0)
        return fail_errno();
    state->channels = channels;
    state->sample_rate = sample_rate;
    // The header's sizes are known at the end; its place is kept until then.
    std::memset(state->buffer, 0, 44);
    state->used = 44;
    return Writer24(std::move(state));
}

Result<void> Writer24::write(std::span<float const> samples, double gain)
{
    State& s = *state_;
    constexpr std::size_t CAPACITY = sizeof(State::buffer) - 1;
    std::size_t done = 0;
    while (done < samples.size()) {
        std::size_t room = (CAPACITY - s.used) / 3;
        if (room == 0) {
            TRY(s.flush());
            continue;
        }
        std::size_t n = std::min(room, samples.size() - done);
        put24(samples.data() + done, n, gain, s.buffer + s.used);
        s.used += 3 * n;
        done += n;
    }
    s.data_bytes += 3 * static_cast<std::uint64_t>(samples.size());
    return {};
}

Result<void> Writer24::finish()
{
    State& s = *state_;
    if (s.data_bytes & 1) {
        if (s.used + 1 > sizeof(State::buffer))
            TRY(s.flush());
        s.buffer[s.used++] = 0;
    }
    TRY(s.flush());
    char header[44];
    put_header(header, TAG_PCM, s.channels, s.sample_rate, 24, s.data_bytes);
    for (std::size_t at = 0; at < sizeof header;) {
        ssize_t put = ::pwrite(s.fd, header + at, sizeof header - at, static_cast<off_t>(at));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        at += static_cast<std::size_t>(put);
    }
    int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        return fail_errno();
    return {};
}

namespace {

// Reads exactly `size` bytes at `offset`, or fewer at the end of the file.
Result<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}

namespace {

// The largest magnitude among n / 3 whole 24-bit little-endian samples.
std::uint32_t largest24_each(unsigned char const* p, std::size_t n)
{
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i + 3 <= n; i += 3) {
        std::int32_t value = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[i]) | (static_cast<std::uint32_t>(p[i + 1]) << 8)
            | (static_cast<std::uint32_t>(p[i + 2]) << 16));
        value = (value ^ 0x800000) - 0x800000;
        std::uint32_t magnitude = static_cast<std::uint32_t>(value < 0 ? -value : value);
        largest = std::max(largest, magnitude);
    }
    return largest;
}

#if defined(__GNUC__) || defined(__clang__)
#define KLUVA_SHUFFLED_SCAN 1
// Four samples at a time: one byte shuffle puts each sample in the top three
// bytes of a 32-bit lane, and an arithmetic shift brings it down with its
// sign. The largest and the smallest value give the largest magnitude.
#if defined(__x86_64__)
[[gnu::target("avx2")]]
#endif
std::uint32_t largest24_shuffled(unsigned char const* p, std::size_t n)
{
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    Ints high {};
    Ints low {};
    // Each step reads 16 bytes and uses 12; the last four are left to the
    // plain loop, so no read passes the end.
    std::size_t const steps = n >= 4 ? (n - 4) / 12 : 0;
    for (std::size_t g = 0; g < steps; ++g) {
        Bytes bytes;
        std::memcpy(&bytes, p + 12 * g, sizeof bytes);
        Bytes const placed = __builtin_shufflevector(bytes, bytes, 0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11);
        Ints values;
        std::memcpy(&values, &placed, sizeof values);
        values >>= 8;
        high = values > high ? values : high;
        low = values < low ? values : low;
    }
    std::int64_t top = 0;
    std::int64_t bottom = 0;
    for (int j = 0; j < 4; ++j) {
        top = std::max<std::int64_t>(top, high[j]);
        bottom = std::min<std::int64_t>(bottom, low[j]);
    }
    auto const largest = static_cast<std::uint32_t>(std::max(top, -bottom));
    return std::max(largest, largest24_each(p + 12 * steps, n - 12 * steps));
}
#endif

std::uint32_t largest24(unsigned char const* p, std::size_t n)
{
#if defined(KLUVA_SHUFFLED_SCAN) && defined(__x86_64__)
    static bool const shuffles = __builtin_cpu_supports("avx2");
    return shuffles ? largest24_shuffled(p, n) : largest24_each(p, n);
#elif defined(KLUVA_SHUFFLED_SCAN)
    return largest24_shuffled(p, n);
#else
    return largest24_each(p, n);
#endif
}

}

Result<Scanned24> scan24(std::filesystem::path const& path)
{
    struct stat info {};
    Descriptor const file = TRY(open_limited(path, info));
    auto const size = static_cast<std::uint64_t>(info.st_size);

    char head[40];
    std::size_t got = TRY(read_at(file.fd, head, 12, 0));
    if (got < 12 || std::string_view(head, 4) != "RIFF" || std::string_view(head + 8, 4) != "WAVE")
        return fail("Expected RIFF/WAVE");
    if (size < 20)
        return fail("Missing WAV format");

    bool have_format = false;
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t sample_rate = 0;
    bool have_data = false;
    std::uint64_t data_start = 0, data_end = 0;
    std::uint64_t at = 12;
    while (at + 8 <= size) {
        if (TRY(read_at(file.fd, head, 8, at)) < 8)
            return fail("Truncated WAV chunk");
        std::string_view chunk(head, 8);
        std::uint64_t chunk_size = u32(chunk, 4);
        std::uint64_t body = at + 8;
        if (body + chunk_size > size)
            return fail("Truncated WAV chunk");
        if (chunk.substr(0, 4) == "fmt " && chunk_size >= 16) {
            std::size_t want = chunk_size >= 40 ? 40 : 16;
            if (TRY(read_at(file.fd, head, want, body)) < want)
                return fail("Truncated WAV chunk");
            std::string_view fmt(head, want);
            have_format = true;
            tag = u16(fmt, 0);
            channels = u16(fmt, 2);
            sample_rate = u32(fmt, 4);
            bits = u16(fmt, 14);
            if (want >= 40 && tag == TAG_EXTENSIBLE)
                tag = u16(fmt, 24);
        } else if (chunk.substr(0, 4) == "data") {
            have_data = true;
            data_start = body;
            data_end = body + chunk_size;
        }
        at = body + chunk_size + (chunk_size & 1);
    }
    if (!have_format)
        return fail("Missing WAV format");
    if (!have_data)
        return fail("Missing PCM data");
    std::uint64_t const data_size = data_end - data_start;
    if (tag != TAG_PCM || bits != 24 || (channels != 1 && channels != 2) || sample_rate == 0 || data_size == 0
        || data_size % (static_cast<std::uint64_t>(channels) * 3) != 0)
        return fail("Unsupported WAV encoding or frame layout");

    Scanned24 scanned;
    scanned.sample_rate = sample_rate;
    scanned.channels = channels;
    scanned.data_bytes = data_size;
    // Whole samples per read, through one buffer reused to the end.
    constexpr std::size_t CHUNK = 3 * 87381;
    std::vector<unsigned char> buffer(CHUNK);
    std::uint32_t largest = 0;
    std::uint64_t const whole = data_size / 3 * 3;
    for (std::uint64_t done = 0; done < whole;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, whole - done));
        std::size_t n = TRY(read_at(file.fd, reinterpret_cast<char*>(buffer.data()), want, data_start + done));
        if (n < want)
            return fail("Truncated WAV chunk");
        largest = std::max(largest, largest24(buffer.data(), n));
        done += n;
    }
    scanned.largest = static_cast<std::int32_t>(largest);
    return scanned;
}

}
