#include "core/commands.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/links.h"
#include "engine/control.h"
#include "engine/settings.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "util/json_write.h"
#include "util/text.h"
#include "util/version.h"

namespace zuvant {

namespace {

// The top-level members of the arguments object, as raw JSON texts; a repeated key keeps its
// last value. Anything but an object has no members.
std::map<std::string, std::string> argument_members(const std::string& args_json) {
  std::map<std::string, std::string> out;
  json::Reader r(args_json);
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::Object || !r.begin_object()) return out;
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) break;
    auto raw = r.skip();
    if (!raw) return {};
    out.insert_or_assign(std::move(**key), std::string(*raw));
  }
  return out;
}

// Reads the arguments of one command in order; the first one that cannot be had ends the
// command with the shell's rejection text.
class Args {
 public:
  Args(std::string name, const std::string& json)
      : name_(std::move(name)), members_(argument_members(json)) {}

  template <class T, class Read>
  std::expected<T, std::string> get(const std::string& key, Read read) const {
    auto it = members_.find(key);
    if (it == members_.end()) {
      return std::unexpected("command " + name_ + " missing required key " + key);
    }
    auto v = json::read_whole<T>(it->second, read);
    if (!v) {
      return std::unexpected("invalid args `" + key + "` for command `" + name_ +
                             "`: " + v.error().message);
    }
    return std::move(*v);
  }

 private:
  std::string name_;
  std::map<std::string, std::string> members_;
};

std::string null_reply() {
  return "null";
}

std::string text_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return "null";
  std::string out;
  json::append_string(out, path_text(*p));
  return out;
}

bool is_absolute_folder(std::string_view text) {
  return text.starts_with('/') && text.find('\0') == std::string_view::npos;
}

// "~" and "~/..." stand for the user's home folder, as in a shell; other texts stay as they are.
std::string expand_home(std::string_view folder, const Env& env) {
  if (folder != "~" && !folder.starts_with("~/")) return std::string(folder);
  const auto home = home_dir(env);
  if (!home) return std::string(folder);
  std::string out = path_text(*home);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/" && folder.size() > 1) out.clear();  // "~/x" in a home of "/" is "/x"
  return out + std::string(folder.substr(1));
}

shell::Reply reveal(CommandContext& c, uint64_t id, bool open) {
  const auto jobs = snapshot_jobs(*c.engine);
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs.end() || !c.desktop) return null_reply();
  const std::string target = it->saved.empty() ? it->folder : it->saved;
  if (open && !never_open(target)) {
    c.desktop->open(target);
  } else {
    c.desktop->show_in_folder(target);
  }
  return null_reply();
}

shell::Reply save_settings(Engine& engine, const Env& env, const Settings& given) {
  const std::string folder = expand_home(trim_unicode_space(given.folder), env);
  {
    auto s = engine.settings.lock();
    if (is_absolute_folder(folder)) s->folder = folder;
    s->connections = clamp_parts(given.connections);
    s->at_once = std::clamp<uint64_t>(given.at_once, 1, 10);
  }
  save_jobs(engine);
  start_waiting_jobs(engine);
  return null_reply();
}

// The ids of the jobs whose state `pick` chooses, in list order, as the list is now.
template <class Pick>
std::vector<uint64_t> chosen_ids(Engine& engine, Pick pick) {
  std::vector<uint64_t> ids;
  auto jobs = engine.jobs.lock();
  for (const Job& j : *jobs) {
    if (pick(j.state)) ids.push_back(j.id);
  }
  return ids;
}

// A command that needs the engine came before set-up registered it, which the page cannot do
// unless the program itself is at fault.
std::string engine_missing(const std::string& name) {
  return "The download engine is not set up yet for command `" + name + "`";
}

// One call of a command: the engine is set for every command that needs it.
struct Call {
  CommandContext& context;
  Engine* engine;
  const Args& args;
};

struct Command {
  std::string_view name;
  bool needs_engine;
  shell::Reply (*run)(const Call& call);
};

shell::Reply list(const Call& c) {
  return jobs_to_json(snapshot_jobs(*c.engine));
}

shell::Reply settings(const Call& c) {
  const Settings s = *c.engine->settings.lock();
  std::string out;
  json::Writer w(out);
  write_settings(w, s);
  return out;
}

shell::Reply save_settings(const Call& c) {
  auto s = c.args.get<Settings>("s", read_settings);
  if (!s) return std::unexpected(s.error());
  return save_settings(*c.engine, c.context.env, *s);
}

shell::Reply add_links(const Call& c) {
  auto text = c.args.get<std::string>("text", json::read_text);
  if (!text) return std::unexpected(text.error());
  std::string out;
  json::append_uint(out, add_links(*c.engine, *text));
  return out;
}

template <void (*Op)(Engine&, uint64_t)>
shell::Reply with_id(const Call& c) {
  auto id = c.args.get<uint64_t>("id", json::read_u64);
  if (!id) return std::unexpected(id.error());
  Op(*c.engine, *id);
  return null_reply();
}

// Waiting or downloading.
bool is_active(JobState s) {
  return s < JobState::Paused;
}
bool is_paused(JobState s) {
  return s == JobState::Paused;
}
// Done, failed or protected.
bool is_ended(JobState s) {
  return s > JobState::Paused;
}

// One operation on every job that `Pick` chooses, judged by its state when the command starts:
// one save for all of them.
template <bool (*Pick)(JobState), void (*Op)(Engine&, std::span<const uint64_t>)>
shell::Reply bulk(const Call& c) {
  Op(*c.engine, chosen_ids(*c.engine, Pick));
  return null_reply();
}

shell::Reply reveal(const Call& c) {
  auto id = c.args.get<uint64_t>("id", json::read_u64);
  if (!id) return std::unexpected(id.error());
  auto open = c.args.get<bool>("open", json::read_bool);
  if (!open) return std::unexpected(open.error());
  return reveal(c.context, *id, *open);
}

shell::Reply tools(const Call& c) {
  std::string out = "{\"ffmpeg\":" + text_or_null(c.engine->ffmpeg);
  out += ",\"test\":";
  out += test_mode(c.context.env) ? "true" : "false";
  out += ",\"version\":";
  json::append_string(out, kVersion);
  out += ",\"ytdlp\":" + text_or_null(c.engine->ytdlp) + "}";
  return out;
}

shell::Reply open_review(const Call& c) {
  if (c.context.desktop) c.context.desktop->open(std::string(kReviewAddress));
  return null_reply();
}

shell::Reply show_extension(const Call& c) {
  const auto folder = extension_dir();
  if (folder && c.context.desktop) c.context.desktop->open(folder->string());
  return text_or_null(folder);
}

shell::Reply extension_status(const Call& c) {
  const bool connected = file_exists(data_dir(c.context.env) / "extension-seen");
  const auto folder = extension_dir();
  std::string out = "{\"connected\":";
  out += connected ? "true" : "false";
  out += ",\"folder\":";
  json::append_string(out, folder ? path_text(*folder) : std::string());
  return out + "}";
}

// The commands that reply at once; each reads its arguments in order, after the engine check.
constexpr Command kCommands[] = {
    {"list", true, list},
    {"settings", true, settings},
    {"save_settings", true, save_settings},
    {"add_links", true, add_links},
    {"pause", true, with_id<pause_job>},
    {"resume", true, with_id<resume_job>},
    {"remove", true, with_id<remove_job>},
    {"pause_all", true, bulk<is_active, pause_jobs>},
    {"resume_all", true, bulk<is_paused, resume_jobs>},
    {"clear_finished", true, bulk<is_ended, remove_jobs>},
    {"reveal", true, reveal},
    {"tools", true, tools},
    {"open_review", false, open_review},
    {"show_extension", false, show_extension},
    {"extension_status", false, extension_status},
};

}  // namespace

shell::Reply run_command(CommandContext& c, const std::string& name, const std::string& args_json) {
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& k) { return k.name == name; });
  if (command == std::end(kCommands)) return std::unexpected("Command " + name + " not found");
  if (command->needs_engine && !c.engine) return std::unexpected(engine_missing(name));
  const Args args(name, args_json);
  return command->run(Call{c, c.engine.get(), args});
}

void dispatch_command(CommandContext& c, const std::string& name, const std::string& args_json,
                      shell::ReplyFn reply) {
  if (name == "check_update" || name == "install_update") {
    if (!c.engine) {
      reply(std::unexpected(engine_missing(name)));
      return;
    }
    auto& run = name == "check_update" ? c.check_update : c.install_update;
    if (!run) {
      // Without an updater no update is ever offered.
      reply(name == "check_update" ? shell::Reply("null")
                                   : std::unexpected(std::string("Already up to date")));
      return;
    }
    run(c.engine, std::move(reply));
    return;
  }
  reply(run_command(c, name, args_json));
}

}  // namespace zuvant
