#include "core/app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace zuvant {
namespace {

using namespace std::chrono_literals;

// The restart of an update counts as confirmed (and goes on to remove what the update noted) only
// when the installing program answers so; a start that no update waits for always does.
TEST(UpdateStart, ConfirmedOnlyByTheInstallersAnswer) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nothing: the installing program is gone
    bool confirmed;
  };
  const Case cases[] = {
      {"confirmed", "confirmed\n", true},
      {"another answer", "refused\n", false},
      {"no answer in time", "", false},
      {"the installing program is gone", std::nullopt, false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd channel(pair[0]);
    UniqueFd installer(pair[1]);
    if (c.answer) {
      ASSERT_EQ(::write(installer.get(), c.answer->data(), c.answer->size()),
                static_cast<ssize_t>(c.answer->size()));
    } else {
      installer.reset();
    }
    EXPECT_EQ(confirm_update_start(channel, 200ms), c.confirmed) << c.name;
    EXPECT_FALSE(channel.valid()) << c.name;
    if (installer.valid()) {
      char heard[16] = {};
      EXPECT_EQ(::read(installer.get(), heard, sizeof heard), 8) << c.name;
      EXPECT_EQ(std::string(heard), "started\n") << c.name;
    }
  }
  UniqueFd none;
  EXPECT_TRUE(confirm_update_start(none, 200ms));
}

}  // namespace
}  // namespace zuvant
