// The desktop shell on GTK 3 and WebKitGTK 4.1: one window, one web view showing the embedded
// page from a custom scheme, commands over a script message channel with reply, and events
// through evaluated script.
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "shell/main_loop.h"
#include "shell/web_page.h"

namespace zuvant::shell {
namespace {

class GtkApp final : public App {
 public:
  void emit(const std::string& event, std::string payload_json) override {
    on_loop_thread([this, script = event_script(event, payload_json)] {
      if (view) {
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  void emit_list(const std::string& event, std::vector<ListItem> items) override {
    on_loop_thread(
        [this, event, items = std::move(items)]() mutable { send_list(event, std::move(items)); });
  }

  void bring_forward() override {
    if (window) gtk_window_present(window);
  }

  // The page asked for the whole of a list event again: it is sent the last list whole.
  // Event-loop thread.
  void send_list_again(const std::string& event) {
    const auto found = lists.find(event);
    if (found == lists.end()) return;
    std::vector<ListItem> items = std::move(found->second.items);
    found->second = PageList{};
    send_list(event, std::move(items));
  }

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

 private:
  // Event-loop thread.
  void send_list(const std::string& event, std::vector<ListItem> items) {
    const std::string script = list_event_script(event, lists[event], std::move(items));
    if (view) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // What the page holds of each list event; touched only on the event-loop thread.
  std::map<std::string, PageList> lists;
};

// The process's one shell: made by `run`, never destroyed (the process ends with its window).
struct Shell {
  AppConfig config;
  Hooks hooks;
  std::string policy;  // with the script hashes
  GtkApp app;
};
Shell* g_shell = nullptr;

// One page call waiting for its reply. The WebKit objects are only touched, and released, on the
// event-loop thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    on_loop_thread([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  static ReplyFn make(std::shared_ptr<PendingReply> pending) {
    return [pending = std::move(pending)](Reply result) {
      if (pending->sent_.exchange(true)) return;
      on_loop_thread([pending, result = std::move(result)] { pending->send(result); });
    };
  }

 private:
  void send(const Reply& result) {
    if (result) {
      JSCValue* value = jsc_value_new_string(context_, result->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

std::string string_property(JSCValue* object, const char* name, bool& ok) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  } else {
    ok = false;
  }
  if (value) g_object_unref(value);
  return out;
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  Shell& shell = *g_shell;
  // Only the program's own page may command it.
  const char* page = shell.app.view ? webkit_web_view_get_uri(shell.app.view) : nullptr;
  if (!page || !is_own_url(page)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "command refused: not the program's page");
    return TRUE;
  }
  bool ok = jsc_value_is_object(message);
  const std::string name = ok ? string_property(message, "command", ok) : std::string();
  const std::string args = ok ? string_property(message, "args", ok) : std::string();
  if (!ok) {
    webkit_script_message_reply_return_error_message(reply, "malformed command message");
    return TRUE;
  }
  if (name == kListAgainCommand) {
    shell.app.send_list_again(args);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "null");
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }
  if (!shell.hooks.command) {
    webkit_script_message_reply_return_error_message(reply,
                                                     ("Command " + name + " not found").c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  shell.hooks.command(shell.app, name, args, PendingReply::make(std::move(pending)));
  return TRUE;
}

const PageFile* find_page_file(std::string_view path) {
  for (const auto& f : g_shell->config.page) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageFile* file = uri && path && is_own_url(uri) ? find_page_file(path) : nullptr;

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  WebKitURISchemeResponse* response;
  if (file) {
    // The bytes are embedded in the program and outlive the stream.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    g_object_unref(stream);
    if (file->mime_type.starts_with("text/html")) {
      soup_message_headers_append(headers, "Content-Security-Policy", g_shell->policy.c_str());
    }
    soup_message_headers_append(headers, "Content-Type", file->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
  } else {
    static constexpr char kBody[] = "Not Found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
    g_object_unref(stream);
    soup_message_headers_append(headers, "Content-Type", "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Keeps the web view on the page's own origin: no other page, no new window, no dropped file
// replacing the page, and no download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// Closing the window ends the process. The program's saves are atomic, so nothing is lost by not
// running destructors, which could meet threads that are still at work. Children (yt-dlp and
// whatever it started) end with it.
void on_window_destroyed(GtkWidget*, gpointer) {
  if (g_shell && g_shell->hooks.closing) g_shell->hooks.closing();
  end_process(0);
}

// A request to end the program (from the session, `kill`, or Ctrl-C in a terminal) ends it as
// closing its window does, so that what is still to be saved is saved first.
gboolean on_end_request(gpointer signal_number) {
  if (g_shell && g_shell->hooks.closing) g_shell->hooks.closing();
  end_process(128 + GPOINTER_TO_INT(signal_number));
}

void on_close_requested(WebKitWebView*, gpointer) {
  if (g_shell->app.window) gtk_widget_destroy(GTK_WIDGET(g_shell->app.window));
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Local storage and the rest of the web view's data live in the user's data folder under the
// program's identifier, so they survive restarts.
WebKitWebsiteDataManager* make_data_manager(const AppConfig& config) {
  const auto data_home = user_data_home(process_env());
  if (!data_home) return webkit_website_data_manager_new_ephemeral();
  const auto data = *data_home / config.identifier;
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / config.identifier;
  make_private_dir(data);
  make_private_dir(cache);
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_shell->config.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                     return g_shell->app.view;
                   }),
                   nullptr);
}

std::string display_failure() {
  const Env env = process_env();
  const std::string x11 = env("DISPLAY").value_or("");
  const std::string wayland = env("WAYLAND_DISPLAY").value_or("");
  if (x11.empty() && wayland.empty()) {
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  return "cannot open display " + (x11.empty() ? wayland : x11);
}

// The window paints the configured colour, not the theme's (light) background, until the web
// view's first frame: the web process takes a second or more to start.
void paint_background(GtkWidget* window, const uint8_t (&rgba)[4]) {
  char alpha[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(alpha, sizeof alpha, "%.4f", rgba[3] / 255.0);  // a dot whatever the locale
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%u, %u, %u, %s); }",
                unsigned{rgba[0]}, unsigned{rgba[1]}, unsigned{rgba[2]}, alpha);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void make_window(Shell& shell) {
  const AppConfig& config = shell.config;
  WebKitWebContext* context =
      webkit_web_context_new_with_website_data_manager(make_data_manager(config));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kPageScheme);
  // A secure scheme gives the page a secure context: local storage, the clipboard, dialogs.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, nullptr,
                                         nullptr);
  if (config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script();
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string channel(kCommandChannel);
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(on_command), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  // Frames are drawn by the processor: a composited frame is put together anew through OpenGL,
  // which without a graphics card is software rendering of the whole window, three times a
  // second while downloads run.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const auto& bg = config.window.background;
  const GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_close_requested), nullptr);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  paint_background(GTK_WIDGET(window), config.window.background);
  gtk_window_set_title(window, config.window.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.window.width)),
                              static_cast<int>(std::lround(config.window.height)));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(config.window.min_width));
  hints.min_height = static_cast<int>(std::lround(config.window.min_height));
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!config.window.icon_png.empty()) {
    if (GdkPixbuf* icon = pixbuf_from_png(config.window.icon_png)) {
      gtk_window_set_default_icon(icon);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

  shell.app.window = window;
  shell.app.view = view;
  gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

std::expected<int, std::string> run(const AppConfig& config, Hooks hooks,
                                    const ClaimInstance& claim_instance, int argc, char** argv) {
  if (g_shell) return std::unexpected(std::string("the shell is already running"));
  // This thread is the event loop's from here on (see on_loop_thread).
  if (!g_main_context_acquire(g_main_context_default())) {
    return std::unexpected(std::string("the event loop belongs to another thread"));
  }
  if (claim_instance) {
    const auto opens = claim_instance([](std::vector<std::string> args, std::string cwd) {
      on_loop_thread([args = std::move(args), cwd = std::move(cwd)] {
        if (g_shell && g_shell->hooks.second_instance) {
          g_shell->hooks.second_instance(g_shell->app, args, cwd);
        }
      });
    });
    if (!opens) return std::unexpected(opens.error());
    if (!*opens) return 0;
  }

  // GTK takes out its own options; the caller's argument list stays as it was.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int gtk_argc = argc;
  char** gtk_argv = args.data();
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) return std::unexpected(display_failure());

  g_shell = new Shell{config,
                      std::move(hooks),
                      policy_with_hashes(config.content_security_policy, config.script_hashes),
                      {}};
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal_number, on_end_request, GINT_TO_POINTER(signal_number));
  }
  make_window(*g_shell);
  // Set-up runs once the window exists and before the page is loaded, so before any command.
  if (g_shell->hooks.setup) g_shell->hooks.setup(g_shell->app);
  webkit_web_view_load_uri(g_shell->app.view, page_url(config.start_page).c_str());
  gtk_main();
  return 0;
}

}  // namespace zuvant::shell
