// The catalog's line reader and search never crash on any index text or
// query; an empty query returns every row. A row built from any file name
// stays one line that the reader finds again unchanged.
#include "catalog/catalog.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    size_t split = input.find('\n');
    std::string_view query = split == std::string_view::npos ? input : input.substr(0, split);
    std::string_view index = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    auto rows = kluva::catalog::rows(index);
    std::string all = kluva::catalog::search_text(index, "");
    std::string expected = "[";
    // The search shows every line that is a whole row, in file order.
    for (auto row : rows) {
        if (kluva::catalog::is_row(row))
            expected += std::string(expected.size() > 1 ? ",\n" : "") + std::string(row);
    }
    if (all != expected + "]")
        std::abort();
    if (kluva::catalog::rows(kluva::catalog::render(rows)) != rows)
        std::abort();

    std::string made = kluva::catalog::row(std::string(query), "{}", std::nullopt);
    if (made.find('\n') != std::string::npos || kluva::catalog::rows(kluva::catalog::render({ made })) != std::vector<std::string_view> { made })
        std::abort();

    std::string found = kluva::catalog::search_text(index, query);
    if (found.size() > all.size() || found.front() != '[' || found.back() != ']')
        std::abort();
    return 0;
}
