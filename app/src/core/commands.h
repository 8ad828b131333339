// The page's commands: one handler that reads the arguments, calls the engine and replies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop.h"
#include "engine/engine.h"
#include "platform/env.h"
#include "shell/shell.h"

namespace zuvant {

// The address that "open_review" opens.
inline constexpr std::string_view kReviewAddress = "https://zuvant.example/review/downloads";

struct CommandContext {
  // The shared engine, once set-up has registered it.
  std::shared_ptr<Engine> engine;
  Desktop* desktop = nullptr;
  Env env;
  // The two update commands run as detached tasks and reply when they end.
  std::function<void(std::shared_ptr<Engine>, shell::ReplyFn)> check_update;
  std::function<void(std::shared_ptr<Engine>, shell::ReplyFn)> install_update;
};

// Answers one page call; every command but the update commands replies before it returns.
void dispatch_command(CommandContext& context, const std::string& name,
                      const std::string& args_json, shell::ReplyFn reply);

// The same for the commands that reply at once.
shell::Reply run_command(CommandContext& context, const std::string& name,
                         const std::string& args_json);

}  // namespace zuvant
