#include "account/service.h"

namespace account {

std::shared_ptr<AccountService> AccountService::start(shell::App&) {
  return std::make_shared<AccountService>();
}

void AccountService::run(shell::App&) {}

nlohmann::ordered_json AccountService::snapshot() const { return {{"enabled", enabled_}}; }

}  // namespace account
