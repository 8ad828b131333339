// Registers the native-messaging host for the program named by its argument, with the
// environment it is given, as set-up does for the running program.
#include "bridge/host_manifest.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zuvant::register_native_host(zuvant::process_env(), std::filesystem::path(argv[1]));
  return 0;
}
