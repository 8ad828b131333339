#include "core/commands.h"

#include <unicode/unistr.h>

#include <algorithm>

#include "core/links.h"
#include "engine/control.h"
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
  if (!kind || *kind != json::Kind::object || !r.begin_object()) return out;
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

std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

shell::Reply reveal(CommandContext& c, uint64_t id, bool open) {
  const auto jobs = snapshot_jobs(*c.engine);
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  if (it == jobs.end() || !c.desktop) return null_reply();
  const std::string target = it->saved.empty() ? it->folder : it->saved;
  const bool blocked = blocked_extension(reveal_extension(target)) || is_executable_file(target);
  if (open && !blocked) {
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
    s->connections = std::clamp<uint64_t>(given.connections, 1, 32);
    s->at_once = std::clamp<uint64_t>(given.at_once, 1, 10);
  }
  save_jobs(engine);
  start_waiting_jobs(engine);
  return null_reply();
}

// Runs `op` on each job of one snapshot whose state `pick` chooses.
template <class Pick, class Op>
void for_each_job(Engine& engine, Pick pick, Op op) {
  for (const Job& j : snapshot_jobs(engine)) {
    if (pick(j.state)) op(engine, j.id);
  }
}

}  // namespace

bool blocked_extension(std::string_view ext) {
  static constexpr std::string_view kBlocked[] = {
      // Windows programs, scripts and links
      "exe", "msi", "bat", "cmd", "com", "scr", "ps1", "vbs", "vbe", "js", "jse", "wsf", "hta",
      "lnk", "reg", "cpl", "jar", "msix", "appx",
      // Linux launchers, scripts and packages
      "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish", "run", "bin", "appimage", "deb", "rpm",
      "flatpakref", "flatpak", "snap", "py", "pl", "rb"};
  return std::find(std::begin(kBlocked), std::end(kBlocked), ext) != std::end(kBlocked);
}

std::string reveal_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower_unicode(lossy_utf8(name.substr(dot + 1)));
}

shell::Reply run_command(CommandContext& c, const std::string& name, const std::string& args_json) {
  const Args args(name, args_json);
  const auto need_engine = [&]() -> std::expected<Engine*, std::string> {
    if (!c.engine)
      return std::unexpected("state `m` is not available yet for command `" + name + "`");
    return c.engine.get();
  };
  const auto with_id = [&](void (*op)(Engine&, uint64_t)) -> shell::Reply {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    auto id = args.get<uint64_t>("id", json::read_u64);
    if (!id) return std::unexpected(id.error());
    op(**e, *id);
    return null_reply();
  };
  const auto bulk = [&](bool (*pick)(JobState), void (*op)(Engine&, uint64_t)) -> shell::Reply {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    for_each_job(**e, pick, op);
    return null_reply();
  };

  if (name == "list") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    return jobs_to_json(snapshot_jobs(**e));
  }
  if (name == "settings") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    const Settings s = *(*e)->settings.lock();
    std::string out;
    json::Writer w(out);
    write_settings(w, s);
    return out;
  }
  if (name == "save_settings") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    auto s = args.get<Settings>("s", read_settings);
    if (!s) return std::unexpected(s.error());
    return save_settings(**e, c.env, *s);
  }
  if (name == "add_links") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    auto text = args.get<std::string>("text", json::read_text);
    if (!text) return std::unexpected(text.error());
    std::string out;
    json::append_uint(out, add_links(**e, *text));
    return out;
  }
  if (name == "pause") return with_id(pause_job);
  if (name == "resume") return with_id(resume_job);
  if (name == "remove") return with_id(remove_job);
  if (name == "pause_all") {
    return bulk([](JobState s) { return s < JobState::Paused; }, pause_job);
  }
  if (name == "resume_all") {
    return bulk([](JobState s) { return s == JobState::Paused; }, resume_job);
  }
  if (name == "clear_finished") {
    return bulk([](JobState s) { return s > JobState::Paused; }, remove_job);
  }
  if (name == "reveal") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    auto id = args.get<uint64_t>("id", json::read_u64);
    if (!id) return std::unexpected(id.error());
    auto open = args.get<bool>("open", json::read_bool);
    if (!open) return std::unexpected(open.error());
    return reveal(c, *id, *open);
  }
  if (name == "tools") {
    auto e = need_engine();
    if (!e) return std::unexpected(e.error());
    std::string out = "{\"ffmpeg\":" + text_or_null((*e)->ffmpeg);
    out += ",\"test\":";
    out += test_mode(c.env) ? "true" : "false";
    out += ",\"version\":";
    json::append_string(out, kVersion);
    out += ",\"ytdlp\":" + text_or_null((*e)->ytdlp) + "}";
    return out;
  }
  if (name == "open_review") {
    if (c.desktop) c.desktop->open(std::string(kReviewAddress));
    return null_reply();
  }
  if (name == "show_extension") {
    const auto folder = extension_dir();
    if (folder && c.desktop) c.desktop->open(folder->string());
    return text_or_null(folder);
  }
  if (name == "extension_status") {
    const bool connected = file_exists(data_dir(c.env) / "extension-seen");
    const auto folder = extension_dir();
    std::string out = "{\"connected\":";
    out += connected ? "true" : "false";
    out += ",\"folder\":";
    json::append_string(out, folder ? path_text(*folder) : std::string());
    return out + "}";
  }
  return std::unexpected("Command " + name + " not found");
}

void dispatch_command(CommandContext& c, const std::string& name, const std::string& args_json,
                      shell::ReplyFn reply) {
  if (name == "check_update" || name == "install_update") {
    if (!c.engine) {
      reply(std::unexpected("state `m` is not available yet for command `" + name + "`"));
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
