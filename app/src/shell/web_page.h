// What the shell tells the web view about the embedded page, kept free of GTK so that it can be
// tested without a display: the page's origin, its security policy, and the scripts of the
// page's global object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace zuvant::shell {

// The page is served from this custom scheme, under the one origin "zuvant://app".
inline constexpr std::string_view kPageScheme = "zuvant";
inline constexpr std::string_view kPageOrigin = "zuvant://app";
// The name of the script message channel that carries the page's commands. (It and
// kListAgainCommand are written into the bridge script, src/bridge.js, when the program is built.)
inline constexpr std::string_view kCommandChannel = "zuvant";

// The address of a page file ("/index.html" gives "zuvant://app/index.html").
std::string page_url(std::string_view path);

// True when `uri` is an address on the page's own origin.
bool is_own_url(std::string_view uri);

// `policy` with the hash sources appended to its script-src directive; unchanged when it has
// none or there are no hashes.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// `text` as a JavaScript string literal (double quotes), so that it is taken as data and never as
// code. Ill-formed UTF-8 is replaced by U+FFFD.
std::string js_string(std::string_view text);

// The bridge script (src/bridge.js), run before any script of the page, that defines
// `window.__ZUVANT__`:
// invoke(command, args) returns a promise of the reply's JSON value or of the plain error text;
// listen(event, handler) returns a promise of a function that ends the listening, and each event
// reaches the handler as {event, id, payload}.
std::string bridge_script();

// The script that hands one event, with its payload given as JSON text, to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// The command by which the page's script asks for the whole of a list event again (its
// arguments: {"event": name}), when it holds no list of it or one that a change cannot be applied
// to (a new page, for instance).
inline constexpr std::string_view kListAgainCommand = "@list-again";

// What the page holds of one list event, as the window last sent it.
struct PageList {
  bool sent = false;  // whether the page was sent a whole list of it
  std::vector<ListItem> items;
};

// The script that hands a list event to the page's listeners, given what the page holds: the
// items that are new or whose text changed (as one JSON object by key), and the keys in order
// when the order changed; the whole list when the page holds none. `held` becomes `items`.
std::string list_event_script(std::string_view event, PageList& held, std::vector<ListItem> items);

}  // namespace zuvant::shell
