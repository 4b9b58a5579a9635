/*
 * Serves embedded translation documents by language code. Each entry point builds its own table on
 * first use and passes it to `choose`, which compares two lowercased letters and falls back to the
 * first row.
 */
#include "ui/locale.h"

#include "ui/assets.h"

#include <array>

namespace kluva::ui {

namespace {

// French first in every table: it is the default.
using Table = std::array<Locale, 5>;

Locale choose(Table const& table, std::string_view code)
{
    // Without a separator the whole code is kept. `EN-us` gives `EN`, then `en`; `eng` has three
    // letters and gets the default.
    std::string_view language = code.substr(0, code.find_first_of("-_"));
    if (language.size() != 2)
        return table[0];
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Has no terminating zero, so the comparison must state the length 2.
    char const wanted[2] = { lower(language[0]), lower(language[1]) };
    for (auto const& entry : table)
        if (std::string_view(wanted, 2) == entry.code)
            return entry;
    return table[0];
}

}

Locale locale_json(std::string_view code)
{
    static Table const table { {
        { "fr", assets::i18n_fr },
        { "en", assets::i18n_en },
        { "es", assets::i18n_es },
        { "de", assets::i18n_de },
        { "ja", assets::i18n_ja },
    } };
    return choose(table, code);
}

Locale page_texts(std::string_view code)
{
    static Table const table { {
        { "fr", assets::texts_fr },
        { "en", assets::texts_en },
        { "es", assets::texts_es },
        { "de", assets::texts_de },
        { "ja", assets::texts_ja },
    } };
    return choose(table, code);
}

}
