#include "util/http_status.h"

#include <gtest/gtest.h>

namespace zuvant {
namespace {

TEST(HttpStatus, ReasonPhrasesComeFromOurTable) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zuvant
