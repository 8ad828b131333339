// Work handed to the thread that runs the global default main context: the event loop, which
// also completes GIO's asynchronous calls.
#pragma once

#include <glib.h>

#include <utility>

namespace zuvant::shell {

// Runs `fn` on the event-loop thread: at once when called there, else as soon as the loop can.
// The event-loop thread owns the default main context from the start of `run` (before the loop
// runs), so that a call from another thread is always queued and never run where it was made.
template <typename Fn>
void on_loop_thread(Fn fn) {
  GMainContext* loop = g_main_context_default();
  if (g_main_context_is_owner(loop)) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, loop);
  g_source_unref(source);
}

}  // namespace zuvant::shell
