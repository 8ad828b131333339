// Links pasted into the page: found in free text and handed to the engine as one hand-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/incoming.h"

namespace zuvant {

// Walks the http:// and https:// links of a text, token by token (tokens are the runs between
// Unicode white space), and yields at most 200 of them as offered links. The rest of the text
// is never examined.
class LinkIterator {
 public:
  static constexpr int kMaxLinks = 200;
  explicit LinkIterator(std::string_view text) : text_(text) {}
  // The next link; nothing once the text has no more (or 200 were given).
  std::optional<IncomingItem> next_link();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int remaining_ = kMaxLinks;
};

// The offered link for one token that begins with "http://" or "https://".
IncomingItem offered_link(std::string_view token);

// The hand-over that pasted text makes: the page title "Added links" and the text's links.
std::string pasted_hand_over(std::string_view text);

// The "add_links" command: the number of jobs added.
uint64_t add_links(Engine& engine, std::string_view text);

}  // namespace zuvant
