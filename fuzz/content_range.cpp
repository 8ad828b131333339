// HTTP answer headers that size a download: the Content-Range total as the probe reads it, the
// range of a range answer, and the exact body length from Content-Length. Each value is checked
// against a plain reading of its rule: digits only (an optional "+" for the probe's total), no
// overflow.
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "engine/http_download.h"
#include "engine/range_worker.h"
#include "net/http_session.h"
#include "util/text.h"

using namespace zuvant;

namespace {

// Decimal digits only, at most 2^64 - 1.
std::optional<uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void check_total(std::string_view value) {
  bool visible = true;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c > 0x7E) && c != '\t') visible = false;
  }
  std::string_view rest = value;
  if (const size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest = rest.substr(slash + 1);
  }
  if (rest.starts_with('+')) rest.remove_prefix(1);
  const auto expected = visible ? digits(rest) : std::nullopt;
  FUZZ_CHECK(read_content_range(value).total == expected);
}

void check_range(std::string_view value) {
  const auto answer = read_content_range(value);
  const auto& range = answer.range;
  if (!range) return;
  FUZZ_CHECK(ascii_iequal(value.substr(0, 6), "bytes "));
  FUZZ_CHECK(range->first <= range->last);
  if (answer.total) FUZZ_CHECK(range->last < *answer.total);
  // A range names its total in digits alone, or "*".
  const std::string_view total = value.substr(value.rfind('/') + 1);
  FUZZ_CHECK(answer.total ? digits(total) == answer.total : total == "*");
  std::string written = "bytes " + std::to_string(range->first) + "-" +
                        std::to_string(range->last) + "/" +
                        (answer.total ? std::to_string(*answer.total) : "*");
  const auto again = read_content_range(written);
  FUZZ_CHECK(again.range && again.range->first == range->first &&
             again.range->last == range->last && again.total == answer.total);
}

// Header lines "name: value" separated by line feeds.
void check_length(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::optional<uint64_t> expected;
  bool exact = true;
  for (const auto& [name, value] : headers) {
    if (ascii_iequal(name, "transfer-encoding")) exact = false;
    if (ascii_iequal(name, "content-encoding") && !ascii_iequal(value, "identity")) exact = false;
    if (ascii_iequal(name, "content-length")) {
      const auto v = digits(value);
      if (!v || (expected && *expected != *v)) exact = false;
      expected = v;
    }
  }
  FUZZ_CHECK(exact_body_length(headers) == (exact ? expected : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_total(text);
  check_range(text);
  check_length(text);
  return 0;
}
