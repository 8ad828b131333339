// Calls the desktop layer once in a process of its own and runs the main loop that completes the
// call, for at most 20 s (the test ends it sooner).
// Usage: desktop_probe open|show <target>
#include <glib.h>

#include <cstring>

#include "shell/desktop_gio.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto desktop = zuvant::shell::make_desktop();
  if (std::strcmp(argv[1], "open") == 0) {
    desktop->open(argv[2]);
  } else {
    desktop->show_in_folder(argv[2]);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_seconds(
      20,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
