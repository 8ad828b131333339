/*
 * Reads what a titled window shows on an X display. find_viewable walks the window tree depth
 * first from the root and returns the first viewable window whose name equals the title. The
 * constructor runs watch on its own thread, which grabs that window about every 10 ms into
 * samples_. stop sets stop_, joins the thread and only then returns samples_, so the vector is
 * read only after the thread that fills it has ended. window_png grabs one image and encodes it as
 * PNG.
 */
#include "support/window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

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
  // The loop stops at the first child subtree that yields a match; 0 comes back when the tree
  // query fails or nothing matches.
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
        // Only every second pixel in each direction is read, e.g. a 100x50 window tests 50 x 25 =
        // 1250 pixels. light counts those whose red, green and blue sum above 384, so 200,200,0
        // (sum 400) counts and 128,128,128 (sum 384) does not.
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

std::string window_png(const std::string& display, const std::string& title) {
  XSetErrorHandler(ignore_errors);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {};
  std::string png;
  const Window w = find_viewable(d, DefaultRootWindow(d), title);
  XWindowAttributes a;
  XImage* image = w && XGetWindowAttributes(d, w, &a)
                      ? XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    // The pixbuf has three bytes per pixel with no alpha, but its rows may be padded, so each row
    // starts at y * stride rather than y * width * 3.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>(p >> 16 & 255);
        out[1] = static_cast<guchar>(p >> 8 & 255);
        out[2] = static_cast<guchar>(p & 255);
      }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
      png.assign(buffer, size);
      g_free(buffer);
    }
    g_object_unref(pixbuf);
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return png;
}

}  // namespace zuvant::test
