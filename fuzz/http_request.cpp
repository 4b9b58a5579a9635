// The request reader never crashes whatever the bytes and however they are
// split into reads (the first byte picks the read size), and what it accepts,
// written out again, reads back the same.
#include "ui/http.h"

#include <algorithm>
#include <cstdlib>

struct Chunks final : kluva::ui::Stream {
    Chunks(std::string_view text, std::size_t step) : text(text), step(step) {}
    kluva::Result<std::size_t> read(char* buffer, std::size_t size) override
    {
        std::size_t n = std::min({ size, step, text.size() });
        std::copy_n(text.data(), n, buffer);
        text.remove_prefix(n);
        return n;
    }
    std::string_view text;
    std::size_t step;
};

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Chunks stream(std::string_view(reinterpret_cast<char const*>(data), size).substr(size > 0), size > 0 ? data[0] % 17 + 1 : 1);
    auto request = kluva::ui::read_request(stream);
    if (!request)
        return 0;
    std::string again = request->method + " " + request->route + "\r\n";
    for (auto const& [name, value] : request->headers)
        again += name + ":" + value + "\r\n";
    again += "\r\n" + request->body;
    Chunks replay(again, 4096);
    auto second = kluva::ui::read_request(replay);
    if (!second || second->method != request->method || second->route != request->route
        || second->headers != request->headers || second->body != request->body)
        std::abort();
    return 0;
}
