#include "context/compiled.h"
#include "context/permissions.h"
#include "shell/acl.h"

namespace context {

// Assembles the shell's Context from the compiled configuration, package data, default window icon
// and permission table, with the asset bundle supplied by the caller.
shell::Context generate_context(std::shared_ptr<const shell::AssetBundle> assets) {
  shell::Context ctx;
  ctx.config = compiled_config();
  ctx.assets = std::move(assets);
  ctx.default_icon = default_window_icon();
  ctx.package = compiled_package();
  ctx.acl = shell_permissions();
  return ctx;
}

}  // namespace context
