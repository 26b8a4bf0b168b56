// Updates: the slot holding the update found by the last check.
#pragma once

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace updates {

// The update found by the last check, waiting for `update_install` or `update_open`;
// empty at start.
struct UpdateSlot {
  std::mutex mutex;
  std::optional<nlohmann::ordered_json> pending;
};

}  // namespace updates
