// What the account service keeps on this computer between runs: "account.json" (the
// installation id, the e-mail address and its deadline, the seen legal versions) and the
// session's refresh token, in the credential store or, for the bare-binary identity, in
// "account-secret.json". Both files are replaced atomically with owner-only permissions.
//
//   account::store::AccountFile file = account::store::load_account_file(data_folder);
//   TRY(file.save(data_folder));                                  // "account.json", pretty
//   account::store::SecretStore secrets{identity, data_folder / "account-secret.json", use_file};
//   std::optional<std::string> token = TRY(secrets.refresh_token());
//
// Failures are texts ("keychain: {}", "{path}: {system error}", "no parent directory"); what
// they mean for the person is the service's business. Nothing here takes a lock: the service
// calls `save` under its state lock, and each write replaces the file or entry whole.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/legal.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"
#include "platform/result.h"

namespace account {

// Each byte as two lower-case hexadecimal digits.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace account

namespace account::store {

struct AccountFile {
  std::string installation_id;  // empty: none could be made in this run
  std::optional<std::string> email;
  std::optional<std::string> email_verify_by;
  legal::LegalSeen legal_seen;

  // "account.json" in `folder`, pretty-printed, through `write_json_atomically`.
  platform::Result<void> save(const std::filesystem::path& folder) const;
  std::string to_pretty_json() const;
  bool operator==(const AccountFile&) const = default;
};

const platform::json::Record<AccountFile>& json_record(platform::json::Tag<AccountFile>);

// Writes `bytes` to "<target without extension>.json.tmp" (mode 0600 from creation, never
// through a link planted at that name) and renames it over `target`, creating missing folders
// first. No sync to disk. A failed write removes the temporary file; after a failed rename it
// stays with the complete content.
platform::Result<void> write_json_atomically(const std::filesystem::path& target, std::string_view bytes);

// The version-4 UUID text of 16 random bytes: lower case, "4" and one of 8, 9, a, b in place.
std::string installation_id_from(std::array<std::uint8_t, 16> bytes);

struct LoadOptions {
  // Where "accounts: {}" failures go (telemetry::report_error in the program).
  std::function<void(std::string)> report;
  // The random source (the operating system's in the program).
  std::function<platform::Result<void, platform::OsError>(std::span<std::uint8_t>)> random;
};

// The record the service starts with: "account.json" as read (missing or invalid: the empty
// record), with a new installation id made and saved at once when it has none. When no id
// can be made or saved, the failure is reported and the empty record is used for this run.
AccountFile load_account_file(const std::filesystem::path& folder, const LoadOptions& options);
AccountFile load_account_file(const std::filesystem::path& folder);

// "account-secret.json": {"refresh_token":"…"}.
struct SecretFile {
  std::optional<std::string> refresh_token;
};
const platform::json::Record<SecretFile>& json_record(platform::json::Tag<SecretFile>);

struct SecretStore {
  std::string service;         // the application identity: the credential-store service name
  std::filesystem::path file;  // "account-secret.json" in the application data folder
  bool use_file = false;       // the bare-binary identity keeps the token in `file`
  std::chrono::milliseconds credential_store_limit{10000};  // per credential-store call

  // None when nothing is stored. File mode never fails.
  platform::Result<std::optional<std::string>> refresh_token() const;
  platform::Result<void> save_refresh_token(std::string_view token) const;
  // Nothing stored is success.
  platform::Result<void> delete_refresh_token() const;
};

}  // namespace account::store
