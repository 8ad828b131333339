// Records of a hand-over: the links that the browser extension or the pasted text offers, with
// the page they came from, its request headers and the browser's cookies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json_read.h"

namespace zuvant {

// One browser cookie offered with the links.
struct Cookie {
  std::string domain;  // with or without a leading dot
  std::string path;
  std::string name;
  std::string value;
  bool secure = false;
  double expires = 0.0;  // Unix seconds
  bool host_only = false;

  bool operator==(const Cookie&) const = default;
};

struct PageInfo {
  std::string url;
  std::string title;
};

struct IncomingItem {
  std::string url;
  std::string title;
  std::string kind;
  bool needs_app = false;  // must go through the site reader
  std::string ext;
  uint32_t height = 0;
  std::string name;
  std::string folder;
  std::vector<std::string> languages;
  std::vector<std::string> subtitles;
};

struct Incoming {
  PageInfo page;
  std::vector<IncomingItem> items;
  std::unordered_map<std::string, std::string> headers;  // only looked up, never iterated
  std::vector<Cookie> cookies;
};

// Reads one hand-over: object or array forms, white space around the value only. It is accepted
// whole or refused whole; the error names the record that was expected.
json::Result<Incoming> read_incoming(std::string_view text);
json::Result<Incoming> read_incoming(json::Reader& r);

}  // namespace zuvant
