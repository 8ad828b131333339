/*
 * Tests how the native-messaging host gets registered. native_host_manifest renders the JSON
 * manifest for a program path, and browser_host_dirs lists each browser's manifest folder from
 * HOME or XDG_CONFIG_HOME. register_native_host writes that manifest into the data folder and,
 * only when that works, into every browser folder. Each test drives these through a fake
 * environment rooted in a temporary folder. They check exact bytes and folder modes, the settings
 * under which nothing is written, that one blocked browser does not stop the rest, and that a
 * reader running alongside never sees a partial file.
 */
#include "bridge/host_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/env.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using test::TempDir;

// A path with a double quote, a backslash and a byte that is not UTF-8.
const std::filesystem::path kOddProgram = "/opt/a \"q\" \\b\xff/zuvant-downloader";
// The expected manifest for kOddProgram has keys in sorted order and two-space indentation. The
// quote and the backslash are escaped, and the byte that is not UTF-8 is replaced rather than
// copied through.
const std::string kOddManifest =
    "{\n"
    "  \"allowed_origins\": [\n"
    "    \"chrome-extension://ofhkppjfljljflbbbhlanokeilcbjapo/\"\n"
    "  ],\n"
    "  \"description\": \"Zuvant Downloader\",\n"
    "  \"name\": \"com.zuvant.downloader\",\n"
    "  \"path\": \"/opt/a \\\"q\\\" \\\\b\xEF\xBF\xBD/zuvant-downloader\",\n"
    "  \"type\": \"stdio\"\n"
    "}";

// The folder names under the config folder, in the same order that browser_host_dirs returns them.
const char* const kBrowsers[] = {"google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser",
                                 "chromium"};

// Lists only the entries directly inside dir. It throws if dir is missing, because
// std::filesystem::directory_iterator does.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Compares whole bytes, so any change in key order, spacing or escaping fails here.
TEST(HostManifest, ExactPrettyForm) {
  EXPECT_EQ(native_host_manifest(kOddProgram), kOddManifest);
}

TEST(HostManifest, BrowserFoldersInOrder) {
  // With only HOME set, each folder sits under HOME/.config.
  const auto dirs = browser_host_dirs(test::fake_env({{"HOME", "/home/u"}}));
  const std::vector<std::filesystem::path> want = {
      "/home/u/.config/google-chrome/NativeMessagingHosts",
      "/home/u/.config/microsoft-edge/NativeMessagingHosts",
      "/home/u/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
      "/home/u/.config/chromium/NativeMessagingHosts",
  };
  EXPECT_EQ(dirs, want);
  // XDG_CONFIG_HOME replaces HOME/.config as the root. Index 3 is the fourth browser in the list.
  EXPECT_EQ(browser_host_dirs(test::fake_env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}}))[3],
            "/c/chromium/NativeMessagingHosts");
}

TEST(HostManifest, RegistrationWritesTheDataFolderAndEveryBrowser) {
  TempDir dir;
  const auto env = test::fake_env({{"HOME", (dir / "home").string()},
                                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                                   {"XDG_DATA_HOME", (dir / "share").string()}});
  // One browser folder exists already with an old manifest in it; the rest are made.
  std::filesystem::create_directories(dir / "config" / "chromium" / "NativeMessagingHosts");
  // An existing manifest with other content must be replaced, not kept.
  test::write_text(dir / "config" / "chromium" / "NativeMessagingHosts" / kHostManifestName, "old");
  // Two runs must leave the same files with the same bytes, so registering again changes nothing.
  for (int run = 0; run < 2; ++run) {  // byte-identical from one start to the next
    register_native_host(env, kOddProgram);
    const auto data = dir / "share" / "Zuvant Downloader";
    EXPECT_EQ(test::read_text(data / kHostManifestName), kOddManifest);
    // The folder holds the manifest alone, so no temporary file from the write is left behind.
    EXPECT_EQ(names_in(data), std::set<std::string>{std::string(kHostManifestName)});
    for (const char* browser : kBrowsers) {
      const auto folder = dir / "config" / browser / "NativeMessagingHosts";
      EXPECT_EQ(test::read_text(folder / kHostManifestName), kOddManifest) << browser;
      EXPECT_EQ(names_in(folder), std::set<std::string>{std::string(kHostManifestName)});
    }
  }
  // Folders made for a browser that has not run yet are private, as the browser makes them.
  struct stat st {};
  // BraveSoftware is a parent made on the way to the manifest folder, so intermediate folders get
  // the private mode too.
  ASSERT_EQ(::stat((dir / "config" / "BraveSoftware").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HostManifest, NothingIsWrittenInTestModeOrWithoutAProgram) {
  // Both values give ZUVANT_DATA_DIR a non-empty path; with "" it is the temporary folder itself.
  // Either way neither the data folder nor anything under HOME may appear.
  for (const char* value : {"", "data"}) {
    TempDir dir;
    const auto env = test::fake_env(
        {{"HOME", (dir / "home").string()}, {"ZUVANT_DATA_DIR", (dir / value).string()}});
    register_native_host(env, kOddProgram);
    EXPECT_TRUE(names_in(dir.path()).empty()) << value;
  }
  TempDir dir;
  // With no program path there is nothing to register, so nothing is written.
  register_native_host(test::fake_env({{"HOME", (dir / "home").string()}}), std::nullopt);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(HostManifest, NoBrowserFileWhenTheDataFolderCannotBeWritten) {
  TempDir dir;
  // A regular file named "share" means the data folder under it can never be made.
  test::write_text(dir / "share", "a file where the data folder's parent should be");
  register_native_host(test::fake_env({{"HOME", (dir / "home").string()},
                                       {"XDG_DATA_HOME", (dir / "share").string()}}),
                       kOddProgram);
  // Not even the config root is made, so the browser writes are skipped when the data folder
  // fails.
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".config"));
}

TEST(HostManifest, OneBlockedBrowserDoesNotStopTheOthers) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home" / ".config");
  // A file in place of that browser's folder blocks it, and the browser listed after it must still
  // get its manifest.
  test::write_text(dir / "home" / ".config" / "microsoft-edge", "not a folder");
  register_native_host(test::fake_env({{"HOME", (dir / "home").string()}}), kOddProgram);
  EXPECT_EQ(test::read_text(dir / "home" / ".config" / "chromium" / "NativeMessagingHosts" /
                            kHostManifestName),
            kOddManifest);
}

TEST(HostManifest, ReadersNeverSeeHalfAManifest) {
  TempDir dir;
  const auto env = test::fake_env({{"HOME", (dir / "home").string()}});
  // Two manifests of very different lengths, so a truncated file or a mix of the two is neither
  // whole form.
  const std::filesystem::path programs[] = {"/a", "/a-much-longer-path/" + std::string(3000, 'x')};
  const std::set<std::string> whole = {native_host_manifest(programs[0]),
                                       native_host_manifest(programs[1])};
  // Register once first, so the file exists before the reader starts.
  register_native_host(env, programs[0]);
  const auto file =
      dir / "home" / ".config" / "chromium" / "NativeMessagingHosts" / kHostManifestName;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Any content other than one of the two whole manifests counts as a torn read.
      if (!whole.contains(test::read_text(file))) ++torn;
    }
  });
  // Alternating programs makes every run replace the file with content of the other length.
  for (int i = 0; i < 100; ++i) register_native_host(env, programs[i % 2]);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zuvant
