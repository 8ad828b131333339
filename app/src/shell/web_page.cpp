#include "shell/web_page.h"

#include <cstdio>
#include <optional>
#include <unordered_map>

#include "util/text.h"

namespace zuvant::shell {

namespace embedded {
// src/bridge.js with kCommandChannel and kListAgainCommand written in (app/CMakeLists.txt).
std::string_view bridge_js();
}  // namespace embedded

std::string page_url(std::string_view path) {
  std::string url(kPageOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

bool is_own_url(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out(policy);
  if (hashes.empty()) return out;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find(';', start);
    if (end == std::string::npos) end = out.size();
    size_t name = start;
    while (name < end && (out[name] == ' ' || out[name] == '\t')) ++name;
    size_t name_end = name;
    while (name_end < end && out[name_end] != ' ' && out[name_end] != '\t') ++name_end;
    // Directive names are case-insensitive.
    if (ascii_iequal(std::string_view(out).substr(name, name_end - name), "script-src")) {
      size_t last = end;
      while (last > name_end && (out[last - 1] == ' ' || out[last - 1] == '\t')) --last;
      std::string added;
      for (const auto& h : hashes) added += " " + h;
      out.insert(last, added);
      return out;
    }
    start = end + 1;
  }
  return out;
}

namespace {

// Calls `put` with each piece of `valid` (valid UTF-8) as a JavaScript string literal's content.
template <class Put>
void escape_js(std::string_view valid, Put&& put) {
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', static_cast<char>(c)};
      put(std::string_view(pair, 2));
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      put(std::string_view(esc, 6));
    } else if (c == 0xe2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xa8' || valid[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end a line in older JavaScript.
      put(std::string_view(valid[i + 2] == '\xa8' ? "\\u2028" : "\\u2029"));
      i += 2;
    } else {
      // A run of bytes that need no escape goes at once.
      size_t end = i + 1;
      while (end < valid.size()) {
        const unsigned char d = static_cast<unsigned char>(valid[end]);
        if (d == '"' || d == '\\' || d < 0x20 || d == 0x7f || d == 0xe2) break;
        ++end;
      }
      put(valid.substr(i, end - i));
      i = end - 1;
    }
  }
}

// A text as a JavaScript string literal, measured before it is written, so that a long text (the
// whole job list) is written into room made once instead of into a string that grows step by step
// and leaves its outgrown copies behind in the allocator.
class JsLiteral {
 public:
  explicit JsLiteral(std::string_view text) : text_(text) {
    if (!is_valid_utf8(text_)) {
      repaired_ = lossy_utf8(text_);
      text_ = repaired_;
    }
    escape_js(text_, [this](std::string_view piece) { size_ += piece.size(); });
  }
  size_t size() const { return size_; }
  void append_to(std::string& out) const {
    out += '"';
    escape_js(text_, [&out](std::string_view piece) { out.append(piece); });
    out += '"';
  }

 private:
  std::string_view text_;
  std::string repaired_;
  size_t size_ = 2;  // the quotes
};

}  // namespace

std::string js_string(std::string_view text) {
  const JsLiteral literal(text);
  std::string out;
  out.reserve(literal.size());
  literal.append_to(out);
  return out;
}

std::string bridge_script() { return std::string(embedded::bridge_js()); }

std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.__ZUVANT__ && window.__ZUVANT__._deliver(" + js_string(event) + ", " +
         js_string(payload_json) + ");";
}

std::string list_event_script(std::string_view event, PageList& held, std::vector<ListItem> items) {
  const bool whole = !held.sent;
  bool same_order = !whole && held.items.size() == items.size();
  // The held items by key, made only when the two lists differ in place.
  std::unordered_map<std::string_view, const ListItem*> by_key;
  // Which items go to the page, and the size of the object that holds them.
  std::vector<bool> sent(items.size(), false);
  size_t changed_size = 2;
  for (size_t i = 0; i < items.size(); ++i) {
    const ListItem& item = items[i];
    const ListItem* before = nullptr;
    if (!whole) {
      if (i < held.items.size() && held.items[i].key == item.key) {
        before = &held.items[i];
      } else {
        same_order = false;
        if (by_key.empty()) {
          for (const auto& h : held.items) by_key.emplace(h.key, &h);
        }
        const auto found = by_key.find(item.key);
        if (found != by_key.end()) before = found->second;
      }
    }
    if (before && (before->json == item.json || *before->json == *item.json)) continue;
    sent[i] = true;
    changed_size += JsLiteral(item.key).size() + 2 + item.json->size();
  }
  std::string changed;
  changed.reserve(changed_size);
  changed += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    if (!sent[i]) continue;
    if (changed.size() > 1) changed += ',';
    JsLiteral(items[i].key).append_to(changed);
    changed += ':';
    changed += *items[i].json;
  }
  changed += '}';
  std::string keys;
  if (!same_order) {
    size_t keys_size = 2;
    for (const auto& item : items) keys_size += JsLiteral(item.key).size() + 1;
    keys.reserve(keys_size);
    keys += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) keys += ',';
      JsLiteral(items[i].key).append_to(keys);
    }
    keys += ']';
  }
  held.sent = true;
  held.items = std::move(items);

  constexpr std::string_view kCall = "window.__ZUVANT__ && window.__ZUVANT__._deliverList(";
  const JsLiteral event_literal(event);
  const JsLiteral changed_literal(changed);
  const std::optional<JsLiteral> order_literal =
      same_order ? std::nullopt : std::optional<JsLiteral>(std::in_place, keys);
  std::string script;
  script.reserve(kCall.size() + event_literal.size() + changed_literal.size() +
                 (order_literal ? order_literal->size() : 4) + 16);
  script += kCall;
  event_literal.append_to(script);
  script += ", ";
  changed_literal.append_to(script);
  script += ", ";
  if (order_literal) {
    order_literal->append_to(script);
  } else {
    script += "null";
  }
  script += whole ? ", true);" : ", false);";
  return script;
}

}  // namespace zuvant::shell
