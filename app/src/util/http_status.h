// HTTP status codes as texts for messages.
#pragma once

#include <string>
#include <string_view>

namespace zuvant {

// The standard reason phrase of a status code; empty when the code has none.
std::string_view reason_phrase(long status);
// The status as its number, a space and its reason phrase ("404 Not Found"), with
// "<unknown status code>" in place of a missing phrase.
std::string status_text(long status);

}  // namespace zuvant
