// URL parsing after the WHATWG URL Standard: absolute URLs, references resolved against a base,
// host parsing (international domain names through UTS #46, IPv4 and IPv6 forms) and
// serialisation. Every component is kept in its serialised ASCII form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant {

class Url {
 public:
  // Lower-case scheme without its ":" ("https", "file", "mailto").
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded credentials; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, a bracketed IPv6
  // address or an opaque host. Empty for an empty host ("file:///x"); none when the URL has no
  // host at all ("mailto:x").
  const std::optional<std::string>& host() const { return host_; }
  // None when the URL names no port or its scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The path as the standard's pathname getter writes it: "/a/b.txt" for a URL with path
  // segments, the opaque path itself for URLs such as "mailto:x" (then "x").
  std::string path() const;
  // Query without its "?" and fragment without its "#"; none when absent, which differs from
  // present and empty ("http://a/?").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL as text.
  std::string href() const;
  // The whole URL without username and password.
  std::string href_without_credentials() const;

 private:
  friend struct UrlParser;

  std::string serialize(bool with_credentials) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // the path when opaque_path_
  std::vector<std::string> segments_;  // the path otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as a URL. Without `base` the input must be an absolute URL; with one it may be
// any reference and is resolved against `base`. Input is UTF-8; ill-formed sequences are read as
// U+FFFD. None when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace zuvant
