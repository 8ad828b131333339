// The URL parser: absolute URLs and references resolved against a base (the input's first line
// is the base, the rest the reference). Whatever parses serialises to printable ASCII, and that
// text parses again to the same URL, component by component; without credentials it parses too.
#include "util/url.h"
#include "check.h"

using namespace zuvant;

namespace {

// Printable ASCII; a space only inside (an opaque path keeps its spaces).
bool is_ascii_text(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return !s.empty() && s.front() != ' ' && s.back() != ' ';
}

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  FUZZ_CHECK(is_ascii_text(href));
  FUZZ_CHECK(href.starts_with(url.scheme() + ":"));
  const auto again = parse_url(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->scheme() == url.scheme() && again->username() == url.username() &&
             again->password() == url.password() && again->host() == url.host() &&
             again->port() == url.port() && again->path() == url.path() &&
             again->query() == url.query() && again->fragment() == url.fragment());
  // The same text taken as a reference against the URL itself resolves to the URL.
  const auto self = parse_url(href, &url);
  FUZZ_CHECK(self.has_value() && self->href() == href);

  const auto bare = parse_url(url.href_without_credentials());
  FUZZ_CHECK(bare.has_value());
  FUZZ_CHECK(bare->username().empty() && bare->password().empty());
  FUZZ_CHECK(bare->host() == url.host() && bare->path() == url.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::as_text(data, size);
  if (const auto whole = parse_url(input)) check_round_trip(*whole);

  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto base = parse_url(input.substr(0, nl));
  if (!base) return 0;
  if (const auto resolved = parse_url(input.substr(nl + 1), &*base)) check_round_trip(*resolved);
  return 0;
}
