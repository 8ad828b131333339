// The native-messaging host: bytes in, one reply frame or nothing out. A frame is read only when
// its length is 1 to 8 MiB and that many bytes follow; its message gets an answer only when it is
// one JSON value. The answer is always one JSON object with "ok"; a caller other than the
// extension only ever hears the refusal; a "download" request is kept in the inbox only in a form
// that the inbox reader takes as a hand-over, and that, handed over again, is kept in exactly the
// same form.
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge/host.h"
#include "bridge/inbox.h"
#include "check.h"
#include "engine/incoming.h"
#include "util/json_read.h"

using namespace zuvant;

namespace {

const Env& fuzz_env() {
  static const Env env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ZUVANT_DATA_DIR") return (fuzz::scratch_dir() / "data").string();
    if (name == "HOME") return fuzz::scratch_dir().string();
    return std::nullopt;
  };
  return env;
}

// The one hand-over file in the inbox, if any.
std::optional<std::string> take_inbox_file() {
  const auto inbox = inbox_dir(fuzz_env());
  std::optional<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, ec)) {
    FUZZ_CHECK(!found.has_value());
    FUZZ_CHECK(is_inbox_file(entry.path().filename().string()));
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    found = s.str();
  }
  std::filesystem::remove_all(inbox, ec);
  return found;
}

// One JSON object that has "ok" as a boolean.
bool is_reply(std::string_view text) {
  json::Reader r(text);
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::Object || !r.begin_object()) return false;
  bool ok = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    if (**key == "ok") {
      if (!json::read_bool(r)) return false;
      ok = true;
    } else if (!r.skip()) {
      return false;
    }
  }
  return ok && r.finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::as_text(data, size);
  size_t at = 0;
  const auto message = read_request_frame([&](char* buf, size_t n) {
    if (n > input.size() - at) return false;
    std::memcpy(buf, input.data() + at, n);
    at += n;
    return true;
  });
  if (size < 4) {
    FUZZ_CHECK(!message);
    return 0;
  }
  const uint32_t n = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  const bool framed = n >= 1 && n <= kMaxRequestBytes && size - 4 >= n;
  FUZZ_CHECK(message.has_value() == framed);
  if (!message) return 0;
  FUZZ_CHECK(*message == input.substr(4, n));

  const auto refused = answer_request(*message, false, fuzz_env());
  FUZZ_CHECK(!take_inbox_file());
  const auto reply = answer_request(*message, true, fuzz_env());
  FUZZ_CHECK(refused.has_value() == reply.has_value());
  const auto kept = take_inbox_file();
  if (!reply) {
    FUZZ_CHECK(!kept);
    return 0;
  }
  FUZZ_CHECK(*refused ==
             R"({"error":"Only the Zuvant Downloader extension can use this app.","ok":false})");
  FUZZ_CHECK(is_reply(*reply));
  const std::string frame = reply_frame(*reply);
  FUZZ_CHECK(frame.size() == reply->size() + 4 && frame.substr(4) == *reply);
  if (kept) {
    FUZZ_CHECK(*reply == R"({"ok":true})");
    FUZZ_CHECK(read_incoming(*kept).has_value());
    const auto again = answer_request(*kept, true, fuzz_env());
    FUZZ_CHECK(again == reply);
    FUZZ_CHECK(take_inbox_file() == kept);
  }
  return 0;
}
