// The request reader never crashes whatever the bytes and however they are
// split into reads, and what it accepts, written out again, reads back the same.
#include "ui/http.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
struct Bytes final : kluva::ui::Stream {
    Bytes(std::string_view text, std::size_t step) : text(text), step(step) {}
    std::string_view text;
    std::size_t step;
    kluva::Result<std::size_t> read(char* buffer, std::size_t size) override
    {
        std::size_t n = std::min({ size, step, text.size() });
        std::copy_n(text.data(), n, buffer);
        text.remove_prefix(n);
        return n;
    }
};
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Bytes stream(std::string_view(reinterpret_cast<char const*>(data + 1), size - 1), std::size_t(data[0]) % 17 + 1);
    auto request = kluva::ui::read_request(stream);
    if (!request)
        return 0;
    std::string again = request->method + " " + request->route + "\r\n";
    for (auto const& [name, value] : request->headers)
        again += name + ":" + value + "\r\n";
    again += "\r\n" + request->body;
    Bytes replay(again, 4096);
    auto second = kluva::ui::read_request(replay);
    if (!second || second->method != request->method || second->route != request->route
        || second->headers != request->headers || second->body != request->body)
        std::abort();
    return 0;
}
