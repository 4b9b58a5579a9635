// The web page and the five translation documents, compiled into the program
// from the files under assets/ (see cmake/embed.cmake).
#pragma once

#include <string_view>

namespace kluva::ui::assets {

extern std::string_view const page;
extern std::string_view const i18n_fr;
extern std::string_view const i18n_en;
extern std::string_view const i18n_es;
extern std::string_view const i18n_de;
extern std::string_view const i18n_ja;

}
