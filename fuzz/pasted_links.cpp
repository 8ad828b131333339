// Links pasted by the user: the http:// and https:// tokens of free text, at most 200, in order.
// The hand-over made of them always reads (it is the same road as the extension's), and each
// offered link is the token itself with an extension of at most five characters.
#include <vector>

#include "check.h"
#include "core/links.h"
#include "engine/incoming.h"
#include "util/text.h"

using namespace zuvant;

namespace {

// The expected tokens, by a plain reading of the rule.
std::vector<std::string_view> link_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size() && out.size() < LinkIterator::kMaxLinks) {
    size_t next = i;
    if (is_unicode_space(decode_utf8(text, next))) {
      i = next;
      continue;
    }
    const size_t start = i;
    while (i < text.size()) {
      next = i;
      if (is_unicode_space(decode_utf8(text, next))) break;
      i = next;
    }
    const auto token = text.substr(start, i - start);
    if (token.starts_with("http://") || token.starts_with("https://")) out.push_back(token);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto expected = link_tokens(text);

  LinkIterator links(text);
  std::vector<IncomingItem> items;
  while (auto item = links.next_link()) {
    FUZZ_CHECK(items.size() < LinkIterator::kMaxLinks);
    items.push_back(std::move(*item));
  }
  FUZZ_CHECK(!links.next_link());
  FUZZ_CHECK(items.size() == expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    FUZZ_CHECK(item.url == expected[i]);
    FUZZ_CHECK(item.ext.size() <= 5);
    FUZZ_CHECK(item.kind == (item.needs_app ? "video" : "file"));
    FUZZ_CHECK(item.title.find('/') == std::string::npos);
  }

  const auto incoming = read_incoming(pasted_hand_over(text));
  FUZZ_CHECK(incoming.has_value());
  FUZZ_CHECK(incoming->page.title == "Added links");
  FUZZ_CHECK(incoming->items.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& a = incoming->items[i];
    const auto& b = items[i];
    // Texts that were not UTF-8 come back with U+FFFD in place of their faulty bytes.
    FUZZ_CHECK(a.url == lossy_utf8(b.url) && a.title == lossy_utf8(b.title) && a.ext == b.ext &&
               a.kind == b.kind && a.needs_app == b.needs_app);
  }
  return 0;
}
