// The message log: a stand-in for the virtual source that lets playback timing
// and silencing be checked without a sound device, and lets a user see exactly
// what would reach the instrument.
#include "platform/midi.h"

#include "base/paths.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace kluva::platform::midi::detail {

namespace {

class LogClient final : public Client {
public:
    explicit LogClient(int fd) : fd_(fd) {}
    ~LogClient() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Result<void> create_source(std::string_view) override
    {
        source_ = true;
        return {};
    }

    bool has_source() const override { return source_; }

    Result<void> send(std::span<std::uint8_t const> message) override
    {
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count();
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string line = std::to_string(now / 1'000'000);
        std::string fraction = std::to_string(now % 1'000'000);
        line += '.';
        line.append(6 - fraction.size(), '0');
        line += fraction;
        for (std::uint8_t byte : message) {
            line += ' ';
            line += DIGITS[byte >> 4];
            line += DIGITS[byte & 15];
        }
        line += '\n';
        // One write per line on an O_APPEND descriptor: lines never interleave
        // and each is on disk as soon as it was sent.
        return write_all(fd_, line);
    }

    Result<void> dispose_source() override
    {
        source_ = false;
        return {};
    }

    bool has_client() const override { return fd_ >= 0; }

    Result<void> dispose_client() override
    {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return fail_errno();
        return {};
    }

private:
    int fd_;
    bool source_ { false };
};

}

Result<std::unique_ptr<Client>> open_log_client(std::string const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_errno();
    return std::make_unique<LogClient>(fd);
}

}
