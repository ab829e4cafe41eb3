// Kept apart from the bridge so that programs which pass their own path need not link the
// environment-file module.
#include "shell/page_bridge.h"
#include "util/env.h"
#include "util/env_util.h"
#include "util/path_util.h"

namespace tw::shell {

Result<std::filesystem::path> default_bridge_socket_path() {
    if (auto v = env::get("TWINSCOPE_BRIDGE_SOCKET"); v && !v->empty()) return path_from_text(*v);
    auto cache = get_app_cache_dir();
    if (!cache) return Error("Cache directory not found");
    return *cache / "bridge.sock";
}

}  // namespace tw::shell
