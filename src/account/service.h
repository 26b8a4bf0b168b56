// The account service as start-up sees it: started at setup, registered as state, and given
// its background task.
//
// This build has no account service yet: `start` answers an accounts-off service, which is
// what the menu and the page see ("enabled": false), and `run` starts nothing.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace account {

class AccountService {
 public:
  static std::shared_ptr<AccountService> start(shell::App& app);
  void run(shell::App& app);

  bool enabled() const { return enabled_; }
  // The public state: {"enabled": false} while accounts are off.
  nlohmann::ordered_json snapshot() const;

 private:
  bool enabled_ = false;
};

}  // namespace account
