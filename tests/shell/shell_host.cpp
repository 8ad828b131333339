// A program made of the real shell with a tiny test page and test hooks, driven by the window
// tests through WebKitWebDriver.
// Usage: shell_host <page folder> [--single-instance]
#include <glib.h>
#include <sys/prctl.h>
#include <signal.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "platform/env.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace shell = zuvant::shell;
namespace test = zuvant::test;

// The real program's policy; the page's second inline script is allowed by its hash.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";
constexpr const char* kHashedScript = "window.hashedRan = true;";

std::string sha256_source(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  char* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

std::string icon_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x20c0a0ff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", nullptr, nullptr);
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(pixbuf);
  return out;
}

std::atomic<int> setup_runs{0};
// The starts handed over, as the second-start hook saw them (touched on the event loop only).
json second_starts = json::array();

bool on_main_thread() { return ::gettid() == ::getpid(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Never outlive the driver that started this program.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::filesystem::path folder = argv[1];
  bool single = false;
  for (int i = 2; i < argc; ++i) single |= std::strcmp(argv[i], "--single-instance") == 0;

  // Kept for the life of the process, as embedded files are.
  static const std::string index = test::read_text(folder / "index.html");
  static const std::string script = test::read_text(folder / "test.js");
  static const std::string icon = icon_png();

  shell::AppConfig config;
  config.identifier = "com.zuvant.shell-test";
  config.window.title = "Shell Test";
  config.window.width = 900;
  config.window.height = 600;
  config.window.min_width = 700;
  config.window.min_height = 500;
  config.window.background[0] = 8;
  config.window.background[1] = 17;
  config.window.background[2] = 16;
  config.window.background[3] = 255;
  config.window.icon_png = icon;
  config.content_security_policy = kPolicy;
  config.script_hashes = {sha256_source(kHashedScript)};
  config.page = {{"/index.html", "text/html", index}, {"/test.js", "text/javascript", script}};
  config.automation = true;

  shell::Hooks hooks;
  // SHELL_HOST_SETUP_MS makes set-up take that long, as a slow start would.
  hooks.setup = [](shell::App&) {
    ++setup_runs;
    if (const char* ms = std::getenv("SHELL_HOST_SETUP_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
  };
  hooks.command = [](shell::App& app, const std::string& name, const std::string& args,
                     shell::ReplyFn reply) {
    const json a = json::parse(args);
    if (name == "echo") {
      reply(args);
    } else if (name == "fail") {
      reply(std::unexpected(a.at("text").get<std::string>()));
    } else if (name == "later") {
      // Replied from another thread after the handler returned.
      std::thread([reply, args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(args);
      }).detach();
    } else if (name == "emit") {
      // Sent from another thread.
      std::thread([&app, a] {
        app.emit(a.at("event").get<std::string>(), a.at("payload").dump());
      }).join();
      reply("null");
    } else if (name == "emit_list") {
      // Items as [key, value] pairs; each call gives every item a text of its own.
      std::vector<shell::ListItem> items;
      for (const auto& item : a.at("items")) {
        items.push_back({item.at(0).get<std::string>(),
                         std::make_shared<const std::string>(item.at(1).dump())});
      }
      std::thread([&app, event = a.at("event").get<std::string>(), items]() mutable {
        app.emit_list(event, std::move(items));
      }).join();
      reply("null");
    } else if (name == "setup_runs") {
      reply(std::to_string(setup_runs.load()));
    } else if (name == "second_starts") {
      reply(second_starts.dump());
    } else if (name == "pid") {
      reply(std::to_string(::getpid()));
    } else {
      reply(std::unexpected("Command " + name + " not found"));
    }
  };
  hooks.second_instance = [](shell::App& app, const std::vector<std::string>& args,
                             const std::string& cwd) {
    const json payload = {{"args", args}, {"cwd", cwd}, {"main_thread", on_main_thread()}};
    second_starts.push_back(payload);
    app.bring_forward();
    app.emit("second", payload.dump());
  };

  const shell::ClaimInstance guard =
      single ? zuvant::instance_claim(zuvant::process_env(), config.identifier, argc, argv)
             : nullptr;
  const auto result = shell::run(config, std::move(hooks), guard, argc, argv);
  if (!result) {
    std::fprintf(stderr, "Zuvant Downloader could not start: %s\n", result.error().c_str());
    return 101;
  }
  return *result;
}
