/*
 * Reads a hand-over from JSON into the Incoming record and its nested Cookie, PageInfo and
 * IncomingItem records. Each record is described by a constant table of keys, and
 * json::read_record checks the text against that table. Each key in a table has a required flag
 * and the reader that fills one member. Nested records and lists go through small reader
 * functions: the tables name those functions, and the functions in turn name the tables. The text
 * entry point passes the whole text to json::read_whole together with the Reader entry point.
 */
#include "engine/incoming.h"

#include <array>

namespace zuvant {

namespace {

// Declared ahead so that the field tables below can point at them; their bodies use those tables,
// so they are defined after them.
json::Result<Cookie> read_cookie(json::Reader& r);
json::Result<PageInfo> read_page(json::Reader& r);
json::Result<IncomingItem> read_item(json::Reader& r);

// A JSON object of texts; a repeated key keeps its last value.
json::Result<std::unordered_map<std::string, std::string>> read_headers(json::Reader& r) {
  // The kind is checked before begin_object so that a value of another type gets an invalid_type
  // error that names "a map".
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(json::invalid_type(r, "a map"));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    // next_key yields an empty optional at the closing brace, which ends the map, so an empty
    // object gives an empty map.
    if (!*key) return out;
    auto value = json::read_text(r);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

json::Result<std::vector<IncomingItem>> read_items(json::Reader& r) {
  return json::read_list<IncomingItem>(r, read_item);
}

json::Result<std::vector<Cookie>> read_cookies(json::Reader& r) {
  return json::read_list<Cookie>(r, read_cookie);
}

// Each entry gives the key, whether it must be present, and the reader that fills the member;
// expires and hostOnly are the only keys that may be absent.
const std::array<json::Field<Cookie>, 7> kCookieFields = {{
    {"domain", true, json::read_into<&Cookie::domain, json::read_text>},
    {"path", true, json::read_into<&Cookie::path, json::read_text>},
    {"name", true, json::read_into<&Cookie::name, json::read_text>},
    {"value", true, json::read_into<&Cookie::value, json::read_text>},
    {"secure", true, json::read_into<&Cookie::secure, json::read_bool>},
    {"expires", false, json::read_into<&Cookie::expires, json::read_f64>},
    {"hostOnly", false, json::read_into<&Cookie::host_only, json::read_bool>},
}};

const std::array<json::Field<PageInfo>, 2> kPageFields = {{
    {"url", false, json::read_into<&PageInfo::url, json::read_text>},
    {"title", false, json::read_into<&PageInfo::title, json::read_text>},
}};

// Only url is required, so an item that gives nothing else is still accepted.
const std::array<json::Field<IncomingItem>, 10> kItemFields = {{
    {"url", true, json::read_into<&IncomingItem::url, json::read_text>},
    {"title", false, json::read_into<&IncomingItem::title, json::read_text>},
    {"kind", false, json::read_into<&IncomingItem::kind, json::read_text>},
    {"needsApp", false, json::read_into<&IncomingItem::needs_app, json::read_bool>},
    {"ext", false, json::read_into<&IncomingItem::ext, json::read_text>},
    {"height", false, json::read_into<&IncomingItem::height, json::read_u32>},
    {"name", false, json::read_into<&IncomingItem::name, json::read_text>},
    {"folder", false, json::read_into<&IncomingItem::folder, json::read_text>},
    {"languages", false, json::read_into<&IncomingItem::languages, json::read_text_list>},
    {"subtitles", false, json::read_into<&IncomingItem::subtitles, json::read_text_list>},
}};

// items is the one required key: a hand-over without it is refused, while page, headers and
// cookies may be missing.
const std::array<json::Field<Incoming>, 4> kIncomingFields = {{
    {"page", false, json::read_into<&Incoming::page, read_page>},
    {"items", true, json::read_into<&Incoming::items, read_items>},
    {"headers", false, json::read_into<&Incoming::headers, read_headers>},
    {"cookies", false, json::read_into<&Incoming::cookies, read_cookies>},
}};

json::Result<Cookie> read_cookie(json::Reader& r) {
  return json::read_record(r, "Cookie", kCookieFields);
}
json::Result<PageInfo> read_page(json::Reader& r) {
  return json::read_record(r, "PageInfo", kPageFields);
}
json::Result<IncomingItem> read_item(json::Reader& r) {
  return json::read_record(r, "IncomingItem", kItemFields);
}

}  // namespace

json::Result<Incoming> read_incoming(json::Reader& r) {
  return json::read_record(r, "Incoming", kIncomingFields);
}

json::Result<Incoming> read_incoming(std::string_view text) {
  // The lambda picks the Reader overload, since the name read_incoming alone is an overload set
  // and cannot be passed as one function.
  return json::read_whole<Incoming>(text, [](json::Reader& r) { return read_incoming(r); });
}

}  // namespace zuvant
