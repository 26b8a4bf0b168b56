// The web application of dist/, embedded in the executable by the build
// (kavra_embed_bundle in cmake/KavraBundle.cmake). Serve it with shell::serve_asset.
#pragma once

#include <memory>

#include "shell/assets.h"

namespace context {

// The same bundle at every call; it lives in read-only data for the whole run.
std::shared_ptr<const shell::AssetBundle> dist_bundle();

}  // namespace context
