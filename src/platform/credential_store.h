// Passwords in the desktop's credential store (the Secret Service, over libsecret), one entry
// per service and account name.
//
//   platform::CredentialEntry entry{"com.kavra.editor", "refresh_token"};
//   auto token = platform::read_password(entry);          // none: no such entry
//   TRY(platform::write_password(entry, "secret"));       // creates or replaces
//   TRY(platform::delete_password(entry));                // no such entry is success
//
// A missing entry is told apart from every failure: no session bus, no Secret Service on it, a
// locked collection (which the Secret Service would otherwise answer like a missing entry), a
// call that takes longer than `limit`. These calls never ask the person to unlock anything, so
// they may run on the main thread; each gives up after `limit`. Failures carry a description
// for the caller to put behind its own prefix.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct CredentialEntry {
  std::string service;
  std::string account;
};

inline constexpr std::chrono::milliseconds kCredentialStoreLimit{10000};

Result<std::optional<std::string>> read_password(const CredentialEntry& entry,
                                                 std::chrono::milliseconds limit = kCredentialStoreLimit);
Result<void> write_password(const CredentialEntry& entry, std::string_view password,
                            std::chrono::milliseconds limit = kCredentialStoreLimit);
Result<void> delete_password(const CredentialEntry& entry, std::chrono::milliseconds limit = kCredentialStoreLimit);

}  // namespace platform
