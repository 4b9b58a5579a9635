// Choosing the translation document for a language code asked for by the page.
#pragma once

#include <string_view>

namespace kluva::ui {

struct Locale {
    // The two-letter code of the document actually served.
    std::string_view code;
    std::string_view document;
};

// Never fails: the part of `code` before the first '-' or '_' picks "de",
// "en", "es" or "ja" (letter case ignored); anything else gets French.
Locale locale_json(std::string_view code);

// The page's own texts for a language (those no translation document
// carries), chosen by the same rule.
Locale page_texts(std::string_view code);

}
