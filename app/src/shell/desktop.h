// What the page commands ask of the desktop: open files, folders and web addresses with the
// user's default handler, and show a file in its folder.
#pragma once

#include <string>

namespace zuvant {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens a file, a folder or an http(s) address with the desktop's default handler. Never waits,
  // never reports a failure.
  virtual void open(const std::string& target) = 0;
  // Shows a file selected in its folder (or the folder itself when that cannot be done).
  virtual void show_in_folder(const std::string& path) = 0;
};

}  // namespace zuvant
