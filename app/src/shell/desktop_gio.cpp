/*
 * Opens targets and shows files in their folders through GIO without blocking. Each request is
 * posted to the event loop's thread and then runs as asynchronous calls whose callbacks finish it.
 * Web addresses and other files go to the default handler. Targets for which never_open holds, and
 * show_in_folder requests, ask the file manager's D-Bus service to select the item. When no
 * session bus or no such call succeeds, the parent folder is opened instead.
 */
#include "shell/desktop_gio.h"

#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "shell/main_loop.h"
#include "util/text.h"

namespace zuvant::shell {
namespace {

bool is_web_address(std::string_view target) {
  return ascii_lower(target.substr(0, 7)) == "http://" ||
         ascii_lower(target.substr(0, 8)) == "https://";
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

// GIO picks the handler by the address's scheme or the file's content type and starts it with an
// argument vector, never through a shell.
void launch_default(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        // The error argument is null, so a failed launch is dropped without a report.
        g_app_info_launch_default_for_uri_finish(result, nullptr);
      },
      nullptr);
}

void open_folder_of(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so the current folder is opened instead.
  launch_default(file_uri(parent.empty() ? std::string(".") : parent.string()));
}

void on_items_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  // Owns the string allocated in show and passed on by on_session_bus, so it is freed on either
  // branch.
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (reply) {
    g_variant_unref(reply);
  } else {
    open_folder_of(*path);
  }
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> path(static_cast<std::string*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    open_folder_of(*path);
    return;
  }
  const std::string uri = file_uri(*path);
  const char* uris[] = {uri.c_str(), nullptr};
  // release hands the path on to on_items_shown, which needs it for the fallback when ShowItems
  // fails.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_items_shown, path.release());
  g_object_unref(bus);
}

void show(std::string path) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new std::string(std::move(path)));
}

void open(std::string target) {
  if (is_web_address(target)) {
    launch_default(target);
  } else if (never_open(target)) {
    show(std::move(target));
  } else {
    launch_default(file_uri(target));
  }
}

// The asynchronous calls are made on the event loop's thread, whose loop completes them.
class GioDesktop final : public Desktop {
 public:
  void open(const std::string& target) override {
    on_loop_thread([target] { shell::open(target); });
  }
  void show_in_folder(const std::string& path) override {
    on_loop_thread([path] { show(path); });
  }
};

}  // namespace

std::unique_ptr<Desktop> make_desktop() {
  return std::make_unique<GioDesktop>();
}

}  // namespace zuvant::shell
