#include "base/console.h"

#include "base/paths.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kluva::console {

namespace {

// What may wait for a stuck terminal; the rest is counted, not kept.
constexpr std::size_t BACKLOG_BYTES = 1024 * 1024;

struct Pending {
    int fd;
    std::string text;
};

class Writer {
public:
    void post(int fd, std::string text)
    {
        {
            std::lock_guard guard(lock_);
            if (!started_ && !start()) {
                // No thread to be had (out of memory or descriptors): the line
                // is written here rather than lost.
                (void)write_all(fd, text);
                return;
            }
            if (queued_bytes_ + text.size() > BACKLOG_BYTES) {
                ++dropped_[fd == 1 ? 0 : 1];
                return;
            }
            queued_bytes_ += text.size();
            queue_.push_back({ fd, std::move(text) });
            posted_ += 1;
        }
        ready_.notify_one();
    }

    bool flush(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        std::uint64_t const target = posted_;
        return done_.wait_for(guard, limit, [&] { return written_ >= target; });
    }

private:
    // Started on first use and never joined: at exit it may be blocked in a
    // write that will never return, and the process must end all the same.
    bool start()
    {
        try {
            std::thread([this] { run(); }).detach();
        } catch (std::system_error const&) {
            return false;
        }
        started_ = true;
        return true;
    }

    void run()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            ready_.wait(guard, [&] { return !queue_.empty() || dropped_[0] || dropped_[1]; });
            for (int which = 0; which < 2; ++which) {
                if (dropped_[which] == 0)
                    continue;
                std::string note = "kluva: " + std::to_string(std::exchange(dropped_[which], 0))
                    + " line(s) dropped while the terminal was not reading\n";
                guard.unlock();
                (void)write_all(which == 0 ? 1 : 2, note);
                guard.lock();
            }
            if (queue_.empty())
                continue;
            Pending next = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            // A closed terminal or pipe loses the line and nothing else.
            (void)write_all(next.fd, next.text);
            guard.lock();
            queued_bytes_ -= next.text.size();
            written_ += 1;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::deque<Pending> queue_;
    std::size_t queued_bytes_ { 0 };
    std::uint64_t dropped_[2] { 0, 0 };
    std::uint64_t posted_ { 0 };
    std::uint64_t written_ { 0 };
    bool started_ { false };
};

// Never destroyed: the writer thread may outlive every static destructor.
Writer& writer()
{
    static Writer* const instance = new Writer;
    return *instance;
}

}

void line(int fd, std::string text)
{
    text += '\n';
    writer().post(fd, std::move(text));
}

bool flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

}
