/*
 * Draws one progress line on standard error and redraws it, with the ticker thread and the callers
 * sharing its state under one mutex. `item` records the current item and draws; after that `tick`
 * redraws about once a second, and `write_out` and `write_err` clear the line, write and put it
 * back. The `_locked` functions expect their caller to hold the mutex. When the constructor finds
 * that the line is not to be shown, no thread starts, and later calls either return at once or
 * write straight through.
 */
#include "base/progress.h"

#include "base/paths.h"
#include "base/text.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kluva {

namespace {

using namespace std::chrono_literals;

std::size_t terminal_width()
{
    // Asked again at each draw, so a resized window is followed; 80 serves when the size cannot be
    // read or is reported as zero.
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::string clock_text(std::chrono::seconds span)
{
    // A negative span shows as 0:00. Minutes are padded only behind hours: 65 seconds give "1:05",
    // 3725 give "1:02:05".
    auto total = span.count() < 0 ? 0 : span.count();
    auto hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    std::string out;
    if (hours)
        out = std::to_string(hours) + ":" + (minutes < 10 ? "0" : "");
    out += std::to_string(minutes) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
    return out;
}

// Columns a code point takes in a terminal: wide scripts (CJK, Hangul,
// full-width forms) take two. Combining marks are rare in file names and are
// counted as one, which only ever shortens the line.
std::size_t columns(char32_t c)
{
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3)
        || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// `text` (valid UTF-8) cut so that it takes at most `width` columns, with an
// ellipsis where it was cut.
std::string fit(std::string_view text, std::size_t width)
{
    std::size_t used = 0;
    std::size_t i = 0;
    // `cut` remembers the first code point that would leave no column for the ellipsis, but it is
    // used only if the text goes on to overflow `width`. At width 5, "abcde" comes back whole,
    // while "abcdef" sets `cut` at 'e' and overflows at 'f', giving "abcd" and the ellipsis.
    // `width` must be at least 1, because `width - 1` is unsigned.
    std::size_t cut = std::string_view::npos;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = lead < 0x80 ? lead : lead < 0xE0 ? lead & 0x1F : lead < 0xF0 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        std::size_t w = columns(c);
        if (used + w > width - 1 && cut == std::string_view::npos)
            cut = i;
        if (used + w > width)
            return std::string(text.substr(0, cut)) + "\u2026";
        used += w;
        i += length;
    }
    return std::string(text);
}

}

bool colour_allowed(int fd)
{
    char const* no_colour = std::getenv("NO_COLOR");
    if (no_colour && *no_colour)
        return false;
    char const* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0)
        return false;
    return ::isatty(fd) == 1;
}

std::string batch_summary(std::size_t prepared, std::size_t failed)
{
    std::string text = std::to_string(prepared) + " prepared";
    if (failed)
        text += ", " + std::to_string(failed) + " failed";
    return text;
}

std::string Progress::line(std::size_t index, std::size_t total, std::string_view name,
                           std::chrono::seconds elapsed, std::chrono::seconds const* left, std::size_t width,
                           bool colour)
{
    std::string count = "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] ";
    std::string tail = " \u00b7 " + clock_text(elapsed);
    if (left)
        tail += " \u00b7 about " + clock_text(*left) + " left";
    // Both ends are ASCII apart from the middle dots: two bytes, one column.
    std::size_t fixed = count.size() + tail.size() - (left ? 2 : 1);
    std::string shown = utf8_lossy(name);
    // One column stays free at the right edge, and `fit` gets a width of at least 1. Without that
    // room the name is dropped, while the figures are kept whole even if they are wider than the
    // terminal.
    if (width > fixed + 1)
        shown = fit(shown, width - 1 - fixed);
    else
        shown.clear();
    if (!colour)
        return count + shown + tail;
    // Dim figures around the name, which stays in the terminal's own colour.
    return "\x1b[2m" + count + "\x1b[0m" + shown + "\x1b[2m" + tail + "\x1b[0m";
}

Progress::Progress(std::size_t total, Show show)
    : total_(total)
{
    visible_ = show == Show::Auto && ::isatty(STDERR_FILENO) == 1;
    if (!visible_)
        return;
    colour_ = colour_allowed(STDERR_FILENO);
    start_ = item_start_ = std::chrono::steady_clock::now();
    // Started last, because the thread reads fields set above. It draws nothing until the first
    // `item` has set `drawn_`.
    ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() { finish(); }

void Progress::finish()
{
    if (!visible_)
        return;
    {
        std::lock_guard guard(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        clear_locked();
    }
    // Woken and joined outside the lock, because `tick` needs the mutex to see `stopping_` and
    // return.
    wake_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

void Progress::item(std::size_t index, std::string_view name)
{
    if (!visible_)
        return;
    std::lock_guard guard(mutex_);
    index_ = index;
    name_ = name;
    item_start_ = std::chrono::steady_clock::now();
    draw_locked();
}

void Progress::set_total(std::size_t total)
{
    if (!visible_)
        return;
    std::lock_guard guard(mutex_);
    total_ = total;
    if (drawn_)
        draw_locked();
}

Result<void> Progress::write_out(std::string_view text)
{
    if (!visible_)
        return write_all(STDOUT_FILENO, text);
    std::lock_guard guard(mutex_);
    // Kept because clearing resets `drawn_`; a line that was not up stays down.
    bool was = drawn_;
    clear_locked();
    auto written = write_all(STDOUT_FILENO, text);
    if (was && !stopping_)
        draw_locked();
    return written;
}

void Progress::write_err(std::string_view text)
{
    if (!visible_) {
        (void)write_all(STDERR_FILENO, text);
        return;
    }
    std::lock_guard guard(mutex_);
    bool was = drawn_;
    clear_locked();
    (void)write_all(STDERR_FILENO, text);
    if (was && !stopping_)
        draw_locked();
}

void Progress::draw_locked()
{
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    // The estimate needs one finished item to go by; it assumes the items
    // left take as long as the finished ones did on average.
    std::chrono::seconds left {};
    bool estimate = index_ > 0 && total_ > index_;
    if (estimate) {
        // The current item's own time is left out: 2 items finished in 24 seconds, with 6 in
        // total, give 24 / 2 * 4 = 48 seconds left. Adding 0.5 rounds to the nearest second.
        auto done = std::chrono::duration_cast<std::chrono::duration<double>>(item_start_ - start_).count();
        left = std::chrono::seconds(static_cast<long long>(done / static_cast<double>(index_)
                                                              * static_cast<double>(total_ - index_) + 0.5));
    }
    std::string text = "\r" + line(index_, total_, name_, elapsed, estimate ? &left : nullptr, terminal_width(), colour_);
    // Erase what a longer earlier line left to the right.
    text += "\x1b[K";
    (void)write_all(STDERR_FILENO, text);
    drawn_ = true;
}

void Progress::clear_locked()
{
    if (!drawn_)
        return;
    (void)write_all(STDERR_FILENO, "\r\x1b[K");
    drawn_ = false;
}

void Progress::tick()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait releases the mutex, so other threads can draw and write meanwhile, and `finish`
        // can end it before the second is up.
        wake_.wait_for(lock, 1s, [this] { return stopping_; });
        if (!stopping_ && drawn_)
            draw_locked();
    }
}

}
