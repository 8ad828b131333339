#include "bridge/host.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bridge/extension.h"
#include "bridge/inbox.h"
#include "engine/incoming.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/version.h"

namespace zuvant {

namespace {

constexpr std::string_view kNotAllowed = "Only the Zuvant Downloader extension can use this app.";
constexpr std::string_view kUnknownRequest = "Unknown request";
constexpr std::string_view kUnreadableLinks = "The links in this request could not be read";

// Reads one value and appends it in compact form, the members of every object in the byte order
// of their keys; of a repeated key the last value counts. The reader's depth limit bounds the
// recursion.
json::Result<void> append_compact(json::Reader& r, std::string& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case json::Kind::Null:
      if (auto v = r.null(); !v) return v;
      out += "null";
      return {};
    case json::Kind::Boolean: {
      auto v = r.boolean();
      if (!v) return std::unexpected(v.error());
      out += *v ? "true" : "false";
      return {};
    }
    case json::Kind::Number: {
      auto v = json::read_number(r);
      if (!v) return std::unexpected(v.error());
      json::append_number(out, *v);
      return {};
    }
    case json::Kind::String: {
      auto v = r.string();
      if (!v) return std::unexpected(v.error());
      json::append_string(out, *v);
      return {};
    }
    case json::Kind::Array: {
      if (auto b = r.begin_array(); !b) return b;
      out += '[';
      bool first = true;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (!first) out += ',';
        first = false;
        if (auto v = append_compact(r, out); !v) return v;
      }
      out += ']';
      return {};
    }
    case json::Kind::Object: {
      if (auto b = r.begin_object(); !b) return b;
      std::map<std::string, std::string> members;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::string value;
        if (auto v = append_compact(r, value); !v) return v;
        members.insert_or_assign(std::move(**key), std::move(value));
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, k);
        out += ':';
        out += v;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// A text in compact form, or nothing when it is not one JSON value with only white space
// around it.
std::optional<std::string> compact_json(std::string_view text) {
  json::Reader r(text);
  std::string out;
  if (!append_compact(r, out) || !r.finish()) return std::nullopt;
  return out;
}

// The text held by the top-level member `key` of a value in compact form; nothing when the
// value is no object or the member is missing or no text.
std::optional<std::string> text_member(std::string_view compact, std::string_view key) {
  json::Reader r(compact);
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::Object || !r.begin_object()) return std::nullopt;
  // Keys are unique in the compact form, so the first match is the only one.
  for (;;) {
    auto k = r.next_key();
    if (!k || !*k) return std::nullopt;
    if (**k == key) {
      auto v = r.peek();
      if (!v || *v != json::Kind::String) return std::nullopt;
      auto s = r.string();
      if (!s) return std::nullopt;
      return std::move(*s);
    }
    if (!r.skip()) return std::nullopt;
  }
}

std::string error_reply(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.key("ok");
  w.boolean(false);
  w.end_object();
  return out;
}

// The "version" of the extension files beside the program.
std::optional<std::string> extension_version() {
  const auto dir = extension_dir();
  if (!dir) return std::nullopt;
  const auto text = read_file(*dir / "manifest.json");
  if (!text) return std::nullopt;
  const auto manifest = compact_json(*text);
  if (!manifest) return std::nullopt;
  return text_member(*manifest, "version");
}

std::string hello(const Env& env) {
  const auto dir = data_dir(env);
  make_private_dir(dir);
  // Without the mark the extension only shows as not connected; the answer goes out all the same.
  (void)write_file_atomic(dir / "extension-seen", std::to_string(unix_now()));

  const auto version = extension_version();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("app");
  w.string(kVersion);
  w.key("extension");
  if (version) {
    w.string(*version);
  } else {
    w.null();
  }
  w.key("ok");
  w.boolean(true);
  w.end_object();
  return out;
}

std::string download(const Env& env, std::string_view request) {
  // The inbox reader drops, without a word, a hand-over that does not read as one (no "items", a
  // link list that is no list, ...): such a request is refused here instead, where the extension
  // hears of it, and nothing is written or started for it.
  if (!read_incoming(request)) return error_reply(kUnreadableLinks);
  make_private_dir(data_dir(env));
  const auto inbox = inbox_dir(env);
  make_private_dir(inbox);
  // Written under a temporary name that the inbox reader passes over and renamed into place
  // when complete, so that the reader never meets half a request. Private: it holds cookies.
  const auto name = std::to_string(unix_now()) + "-" +
                    std::to_string(static_cast<uint32_t>(current_pid())) + ".json";
  // Numbers are written in full, so the written form can be far longer than the request: one
  // that the inbox reader would refuse for its size is not written, and not answered with ok.
  const bool written =
      request.size() <= kMaxHandOverBytes && write_file_atomic(inbox / name, request, 0600);

  if (!test_mode(env)) {
    if (const auto exe = current_exe()) start_detached(*exe, {exe->string(), "--inbox"});
  }

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(written);
  w.end_object();
  return out;
}

}  // namespace

std::optional<std::string> read_request_frame(const std::function<bool(char*, size_t)>& read) {
  unsigned char head[4];
  if (!read(reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                     static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
  // Checked before anything is allocated; the rest of the input is never read.
  if (n == 0 || n > kMaxRequestBytes) return std::nullopt;
  std::string message(n, '\0');
  if (!read(message.data(), n)) return std::nullopt;
  return message;
}

std::optional<std::string> answer_request(std::string_view message, bool allowed, const Env& env) {
  const auto request = compact_json(message);
  if (!request) return std::nullopt;
  if (!allowed) return error_reply(kNotAllowed);
  const auto type = text_member(*request, "type");
  if (type == "hello") return hello(env);
  if (type == "download") return download(env, *request);
  return error_reply(kUnknownRequest);
}

std::string reply_frame(std::string_view json_text) {
  const auto n = static_cast<uint32_t>(json_text.size());
  std::string frame = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  frame += json_text;
  return frame;
}

void send_bridge_reply(std::string_view json_text) {
  write_all(kStandardOutput, reply_frame(json_text));
}

int run_bridge(std::span<const char* const> argv) {
  // A browser that has gone away leaves a closed pipe: the write fails, the exit code stays 0.
  ignore_broken_pipes();

  bool allowed = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] && argv[i] == kAllowedOrigin) allowed = true;
  }

  const auto message =
      read_request_frame([](char* buf, size_t n) { return read_exact(kStandardInput, buf, n); });
  if (!message) return 0;
  if (const auto reply = answer_request(*message, allowed, process_env())) {
    send_bridge_reply(*reply);
  }
  return 0;
}

}  // namespace zuvant
