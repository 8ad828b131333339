#include "support/window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace zuvant::test {
namespace {

// A window can go away between two requests; its errors are not the test's.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Window find_viewable(Display* d, Window w, const std::string& title) {
  XWindowAttributes a;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_viewable(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

WindowPixels::WindowPixels(std::string display, std::string title)
    : display_(std::move(display)), title_(std::move(title)), thread_([this] { watch(); }) {}

WindowPixels::~WindowPixels() { stop(); }

std::vector<WindowPixels::Sample> WindowPixels::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return samples_;
}

void WindowPixels::watch() {
  XSetErrorHandler(ignore_errors);
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  const auto start = std::chrono::steady_clock::now();
  while (!stop_) {
    const Window w = find_viewable(d, DefaultRootWindow(d), title_);
    XWindowAttributes a;
    if (w && XGetWindowAttributes(d, w, &a)) {
      if (XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
        Sample s;
        s.at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        s.width = a.width;
        s.height = a.height;
        for (int y = 0; y < a.height; y += 2) {
          for (int x = 0; x < a.width; x += 2) {
            const unsigned long p = XGetPixel(image, x, y);
            const int sum = static_cast<int>((p >> 16 & 255) + (p >> 8 & 255) + (p & 255));
            if (sum > 3 * 128) ++s.light;
          }
        }
        s.centre = static_cast<unsigned>(XGetPixel(image, a.width / 2, a.height / 2) & 0xFFFFFF);
        XDestroyImage(image);
        samples_.push_back(s);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(d);
}

}  // namespace zuvant::test
