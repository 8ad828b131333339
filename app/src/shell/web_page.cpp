#include "shell/web_page.h"

#include <cstdio>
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

std::string js_string(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c == 0xe2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xa8' || valid[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end a line in older JavaScript.
      out += valid[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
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
  std::string changed = "{";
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
    if (changed.size() > 1) changed += ',';
    changed += js_string(item.key);
    changed += ':';
    changed += *item.json;
  }
  changed += '}';
  std::string order = "null";
  if (!same_order) {
    std::string keys = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) keys += ',';
      keys += js_string(items[i].key);
    }
    keys += ']';
    order = js_string(keys);
  }
  held.sent = true;
  held.items = std::move(items);
  return "window.__ZUVANT__ && window.__ZUVANT__._deliverList(" + js_string(event) + ", " +
         js_string(changed) + ", " + order + ", " + (whole ? "true" : "false") + ");";
}

}  // namespace zuvant::shell
