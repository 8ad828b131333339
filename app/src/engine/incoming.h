// Records of a hand-over: the links that the browser extension or the pasted text offers.
#pragma once

#include <string>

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
};

}  // namespace zuvant
