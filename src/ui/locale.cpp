#include "ui/locale.h"

#include "ui/assets.h"

#include <array>

namespace kluva::ui {

Locale locale_json(std::string_view code)
{
    // French first: it is the default.
    std::array<Locale, 5> const table { {
        { "fr", assets::i18n_fr },
        { "en", assets::i18n_en },
        { "es", assets::i18n_es },
        { "de", assets::i18n_de },
        { "ja", assets::i18n_ja },
    } };
    std::string_view language = code.substr(0, code.find_first_of("-_"));
    if (language.size() != 2)
        return table[0];
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    char const wanted[2] = { lower(language[0]), lower(language[1]) };
    for (auto const& entry : table)
        if (std::string_view(wanted, 2) == entry.code)
            return entry;
    return table[0];
}

}
