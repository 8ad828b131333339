// The desktop shell as the core sees it: one window with the embedded page, named commands from
// the page, events to the page, a set-up hook, and the single-instance guard. The core never
// includes GTK or WebKit; only the shell's implementation does.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuvant::shell {

// One file of the embedded page, served under the page's own origin.
struct PageFile {
  std::string path;       // "/index.html", "/app.js", "/app.css"
  std::string mime_type;  // "text/html", ...
  std::string_view bytes;  // must live as long as the process (embedded in the program)
};

struct WindowConfig {
  std::string title;
  double width = 0, height = 0;            // logical pixels
  double min_width = 0, min_height = 0;    // logical pixels
  uint8_t background[4] = {0, 0, 0, 255};  // red, green, blue, alpha
  std::string_view icon_png;               // the window icon as PNG bytes; empty for none
};

struct AppConfig {
  std::string identifier;  // names the single-instance guard's files
  WindowConfig window;
  // The content security policy sent with every HTML page, before the script hashes are added.
  std::string content_security_policy;
  // Hash sources ("'sha256-...'") added to the policy's script-src directive.
  std::vector<std::string> script_hashes;
  std::vector<PageFile> page;
  std::string start_page = "/index.html";
  // Lets WebKitGTK's WebDriver (WebKitWebDriver) drive the window; for tests of the real window.
  bool automation = false;
};

// The reply to one page command: the reply as JSON text, or the text the page's promise is
// rejected with.
using Reply = std::expected<std::string, std::string>;
// Sends the reply; callable once, from any thread.
using ReplyFn = std::function<void(Reply)>;

// One item of a list event: a key unique in its list and the item's JSON text, shared so that an
// item that did not change is handed on without a copy.
struct ListItem {
  std::string key;
  std::shared_ptr<const std::string> json;
};

// The items' texts as one JSON array, in their order.
inline std::string list_json(const std::vector<ListItem>& items) {
  size_t length = 2;
  for (const auto& item : items) length += item.json->size() + 1;
  std::string text;
  text.reserve(length);
  text += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += *items[i].json;
  }
  text += ']';
  return text;
}

// The running application, as handed to the set-up hook and kept by the tick loop.
class App {
 public:
  virtual ~App() = default;
  // Sends an event to every listener of the page; the payload is JSON text that the page
  // receives as the value itself. Callable from any thread; failures are ignored.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
  // Sends an event whose payload is the JSON array of the items: every listener receives the
  // whole array. The window passes to the page only the items that are new or changed since the
  // last list of the same event, and their order when it changed. Callable from any thread;
  // failures are ignored.
  virtual void emit_list(const std::string& event, std::vector<ListItem> items) {
    emit(event, list_json(items));
  }
  // Restores the main window if it is minimised and gives it the focus (event-loop thread).
  virtual void bring_forward() = 0;
};

struct Hooks {
  // Runs once on the event-loop thread after the window exists and before any command arrives.
  std::function<void(App&)> setup;
  // Each page call, on the event-loop thread: command name, arguments as JSON object text, and
  // the reply function (which may be called later from another thread).
  std::function<void(App&, const std::string& name, const std::string& args_json, ReplyFn reply)>
      command;
  // A second start of the program, handed over by the single-instance guard: its arguments
  // (program path first) and its working folder. On the event-loop thread.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      second_instance;
  // The window has closed and the process is about to end: the last chance to stop what the
  // program started (its child processes). On the event-loop thread.
  std::function<void()> closing;
};

// A later start of the program as the single-instance guard hands it over: its arguments
// (program path first) and its working folder.
using SecondStartFn = std::function<void(std::vector<std::string> args, std::string cwd)>;
// The program's single-instance guard, which the program keeps (its state is the program's, not
// the window's): claims it for this start and passes each later start to the function given, on
// a thread of the guard's. True when this process is to open the window; false when a running
// program took this start over, or runs but did not answer; the cause when the guard could not be
// set up, which ends the start as well, for a program may run that it cannot see.
using ClaimInstance = std::function<std::expected<bool, std::string>(SecondStartFn second_start)>;

// Runs the desktop program until its window closes. With `claim_instance` the guard is claimed
// first, before the display is opened: when this start belongs to another running program, this
// returns 0 without a window; a later start reaches `Hooks::second_instance`. The error text is
// the cause of a failed start (no display, or no guard, for instance).
std::expected<int, std::string> run(const AppConfig& config, Hooks hooks,
                                    const ClaimInstance& claim_instance, int argc, char** argv);

}  // namespace zuvant::shell
