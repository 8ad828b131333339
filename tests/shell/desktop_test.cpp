// The desktop layer in processes of their own: a recording program is the user's default handler
// (through the XDG mimeapps.list), and a stand-in file manager answers on a private session bus.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/child.h"
#include "support/temp_dir.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto apps = dir_ / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "files" / "a folder");
    const auto recorder = dir_ / "recorder";
    test::write_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened().string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    const std::string types =
        "x-scheme-handler/http;x-scheme-handler/https;inode/directory;video/mp4;"
        "application/x-shellscript;application/x-desktop;";
    test::write_text(apps / "recorder.desktop", "[Desktop Entry]\nType=Application\nName=Recorder\n"
                                                "Exec=" + recorder.string() + " %u\nMimeType=" +
                                                    types + "\n");
    std::string defaults = "[Default Applications]\n";
    for (size_t start = 0, end; (end = types.find(';', start)) != std::string::npos;
         start = end + 1) {
      defaults += types.substr(start, end - start) + "=recorder.desktop\n";
    }
    test::write_text(dir_ / "config" / "mimeapps.list", defaults);

    test::write_text(file("clip one.mp4"), std::string("\0\0\0\x18" "ftypmp42", 12));
    test::write_text(file("run.sh"), "#!/bin/sh\n");
    ::chmod(file("run.sh").c_str(), 0755);
    test::write_text(file("app.desktop"), "[Desktop Entry]\nType=Application\nExec=true\n");
  }

  std::filesystem::path file(const std::string& name) const { return dir_ / "files" / name; }
  std::filesystem::path opened() const { return dir_ / "opened.txt"; }
  std::filesystem::path shown() const { return dir_ / "shown.txt"; }
  static std::string uri(const std::filesystem::path& p) {
    std::string out = "file://";
    for (const char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (dir_ / "config").string()},
            {"HOME", dir_.path().string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            // No session bus unless a test starts one.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  }

  // Starts a private session bus with the stand-in file manager on it.
  void start_file_manager() {
    bus_ = std::make_unique<test::Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
        "--address=unix:path=" + (dir_ / "bus").string()});
    const auto address = bus_->read_line(10s);
    ASSERT_TRUE(address) << "dbus-daemon did not start";
    bus_address_ = *address;
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    file_manager_ = std::make_unique<test::Child>(
        std::vector<std::string>{ZUVANT_FILE_MANAGER_STUB, shown().string()}, e);
    ASSERT_EQ(file_manager_->read_line(10s), "ready");
  }

  // Calls the desktop layer and waits until the handler or the file manager has written
  // something (at most 10 s), then a little longer for anything else that would follow.
  void call(const std::string& how, const std::string& target, bool with_bus) {
    auto e = env();
    if (with_bus) e["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    test::Child probe({ZUVANT_DESKTOP_PROBE, how, target}, e);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(opened()) && !std::filesystem::exists(shown()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
  }

  std::string read(const std::filesystem::path& p) const {
    return std::filesystem::exists(p) ? test::read_text(p) : std::string();
  }

  test::TempDir dir_;
  std::unique_ptr<test::Child> bus_, file_manager_;
  std::string bus_address_;
};

TEST_F(DesktopTest, OpensWithTheDefaultHandlerButNeverRunsProgramsOrLaunchers) {
  struct Case {
    std::string target;
    std::string want;  // what the default handler receives: GIO hands it local paths
  };
  const Case cases[] = {
      {"https://example.com/a?b=c&d=e f", "https://example.com/a?b=c&d=e f\n"},
      {"HTTP://example.com/", "HTTP://example.com/\n"},
      {file("clip one.mp4").string(), file("clip one.mp4").string() + "\n"},
      {file("a folder").string(), file("a folder").string() + "\n"},
      // Without a file manager on the bus, a program or launcher is shown by opening its folder.
      {file("run.sh").string(), (dir_ / "files").string() + "\n"},
      {file("app.desktop").string(), (dir_ / "files").string() + "\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(opened());
    call("open", c.target, false);
    EXPECT_EQ(read(opened()), c.want) << c.target;
  }
}

TEST_F(DesktopTest, ShowsAFileThroughTheFileManagerElseOpensItsFolder) {
  // No session bus at all.
  call("show", file("clip one.mp4").string(), false);
  EXPECT_EQ(read(opened()), (dir_ / "files").string() + "\n");

  start_file_manager();
  std::filesystem::remove(opened());
  call("show", file("clip one.mp4").string(), true);
  EXPECT_EQ(read(shown()), "ShowItems " + uri(file("clip one.mp4")) + "\n");
  EXPECT_EQ(read(opened()), "");

  // A program is shown, not opened.
  std::filesystem::remove(shown());
  call("open", file("run.sh").string(), true);
  EXPECT_EQ(read(shown()), "ShowItems " + uri(file("run.sh")) + "\n");
  EXPECT_EQ(read(opened()), "");

  // A bus without a file manager.
  file_manager_.reset();
  std::filesystem::remove(shown());
  call("show", file("clip one.mp4").string(), true);
  EXPECT_EQ(read(shown()), "");
  EXPECT_EQ(read(opened()), (dir_ / "files").string() + "\n");
}

}  // namespace
}  // namespace zuvant
