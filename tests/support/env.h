// An environment made of a fixed table, for tests of code that reads variables.
#pragma once

#include <map>
#include <string>

#include "platform/env.h"

namespace zuvant::test {

inline Env fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zuvant::test
