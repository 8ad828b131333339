// What a window shows on the X server, frame after frame: the test's own view of the pixels, as a
// user would see them, from before the window first appears.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zuvant::test {

class WindowPixels {
 public:
  struct Sample {
    std::chrono::milliseconds at;  // since the watch started
    int width = 0, height = 0;
    int light = 0;     // pixels brighter than mid-grey
    unsigned centre = 0;  // the colour at the middle, as 0xRRGGBB
  };

  // Starts watching, on a thread of its own, the viewable top-level window titled `title` on
  // `display`; a sample about every 10 ms while the window is viewable.
  WindowPixels(std::string display, std::string title);
  ~WindowPixels();
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;

  // Stops watching and gives the samples in order; empty when the display could not be opened.
  std::vector<Sample> stop();

 private:
  void watch();

  std::string display_, title_;
  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

// What the viewable top-level window titled `title` on `display` shows now, as PNG bytes; empty
// when there is no such window.
std::string window_png(const std::string& display, const std::string& title);

}  // namespace zuvant::test
