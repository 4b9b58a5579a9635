// The web page (as it is and gzip-compressed), the five translation documents
// and the page's own texts in each language, compiled into the program from
// the files under assets/ (see cmake/embed.cmake).
#pragma once

#include <string_view>

namespace kluva::ui::assets {

extern std::string_view const page;
extern std::string_view const page_gzip;
extern std::string_view const i18n_fr;
extern std::string_view const i18n_en;
extern std::string_view const i18n_es;
extern std::string_view const i18n_de;
extern std::string_view const i18n_ja;
extern std::string_view const texts_fr;
extern std::string_view const texts_en;
extern std::string_view const texts_es;
extern std::string_view const texts_de;
extern std::string_view const texts_ja;

}
