#include "bridge/host_manifest.h"

#include "bridge/extension.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "util/json_write.h"
#include "util/version.h"

namespace zuvant {

std::string native_host_manifest(const std::filesystem::path& program) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("allowed_origins");
  w.begin_array();
  w.string(kAllowedOrigin);
  w.end_array();
  w.key("description");
  w.string(kProductName);
  w.key("name");
  w.string(kHostName);
  w.key("path");
  w.string(path_text(program));
  w.key("type");
  w.string("stdio");
  w.end_object();
  return out;
}

std::vector<std::filesystem::path> browser_host_dirs(const Env& env) {
  const auto config = user_config_home(env);
  if (!config) return {};
  std::vector<std::filesystem::path> out;
  for (const char* browser :
       {"google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser", "chromium"}) {
    out.push_back(*config / browser / "NativeMessagingHosts");
  }
  return out;
}

void register_native_host(const Env& env, const std::optional<std::filesystem::path>& program) {
  if (test_mode(env) || !program) return;
  const auto data = data_dir(env);
  make_private_dir(data);
  const std::string manifest = native_host_manifest(*program);
  // Replaced atomically: a browser that starts at this moment reads the old or the new file.
  if (!write_file_atomic(data / kHostManifestName, manifest, 0644)) return;
  for (const auto& dir : browser_host_dirs(env)) {
    // Folders made here are private, as a browser makes its own configuration folder, since the
    // browser may later keep its profile in them.
    // A browser whose folder takes no file cannot use the bridge; the others still can.
    if (make_private_dir(dir)) (void)write_file_atomic(dir / kHostManifestName, manifest, 0644);
  }
}

void register_native_host() {
  register_native_host(process_env(), current_exe());
}

}  // namespace zuvant
