// Files built into the program: the page and the window icon.
#pragma once

#include <string_view>

namespace zuvant::embedded {

std::string_view index_html();
std::string_view app_js();
std::string_view app_css();
std::string_view icon_png();

}  // namespace zuvant::embedded
