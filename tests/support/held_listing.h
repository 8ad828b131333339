// Holds up the listing of one folder, as a slow or network folder does: while the hold is on,
// opening that folder for listing (by its path or through a descriptor) waits until the hold is
// let go (30 s at most). Every other folder is listed as usual. One hold at a time.
#pragma once

#include <chrono>
#include <filesystem>

namespace zuvant::test {

class HeldListing {
 public:
  explicit HeldListing(const std::filesystem::path& folder);
  ~HeldListing();
  HeldListing(const HeldListing&) = delete;
  HeldListing& operator=(const HeldListing&) = delete;

  // Waits until a listing of the folder is held up; false when `limit` passed first.
  bool wait_entered(std::chrono::milliseconds limit);
  // Lets the held listings go on, and the later ones pass.
  void let_go();
};

}  // namespace zuvant::test
