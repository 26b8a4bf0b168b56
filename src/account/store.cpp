/*
 * Keeps the account's lasting data in "account.json" and the refresh token in the system
 * credential store or, when use_file is set, in a JSON file. load_account_file reads the record
 * and, when it has no installation id, makes one from 16 random bytes and saves it before
 * returning. Every JSON file goes through write_json_atomically, which makes missing folders and
 * writes an owner-only temporary file beside the target. Reading treats a missing or malformed
 * file as an empty record or no token.
 */
#include "account/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/atomic_write.h"
#include "platform/credential_store.h"
#include "platform/random.h"
#include "platform/whole_file.h"
#include "telemetry.h"

namespace json = platform::json;
namespace fs = std::filesystem;

namespace account {

// Two digits per byte, high nibble first: {0x0A, 0xF3} gives "0af3".
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace account

namespace account::legal {

const json::Record<SeenVersion>& json_record(json::Tag<SeenVersion>) {
  static const json::Record<SeenVersion> r{"SeenVersion", {
      json::field("version", &SeenVersion::version),
      json::field("published_at", &SeenVersion::published_at),
  }};
  return r;
}

// A stored record without accept_next reads as false.
const json::Record<LegalSeen>& json_record(json::Tag<LegalSeen>) {
  static const json::Record<LegalSeen> r{"LegalSeen", {
      json::field("terms", &LegalSeen::terms),
      json::field("privacy", &LegalSeen::privacy),
      json::field("accept_next", &LegalSeen::accept_next, json::or_default(false)),
  }};
  return r;
}

}  // namespace account::legal

namespace account::store {

namespace {

using Json = nlohmann::ordered_json;

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes a seen version as an object, or null when none was recorded, so the file always lists
// both kinds.
Json seen_json(const std::optional<legal::SeenVersion>& s) {
  if (!s) return nullptr;
  return Json{{"version", s->version}, {"published_at", or_null(s->published_at)}};
}

std::string with_error(const fs::path& path, int code) {
  return path.string() + ": " + platform::OsError{code}.to_string();
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: the deepest folder is tried first, its parents only when it has none, so the
// error is the one of the folder that could not be made.
int make_folders(const fs::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int code = errno;  // before stat can change it
  // Any failure other than a missing parent, such as EEXIST, is success only when a folder already
  // stands there.
  if (code != ENOENT) return is_folder(folder) ? 0 : code;
  fs::path parent = folder.parent_path();
  // A path that is its own parent is the root; nothing above it can be made.
  if (parent == folder) return ENOENT;
  if (int above = make_folders(parent)) return above;
  // Tried again once the parents exist; if something else made it meanwhile, the stat check still
  // counts it as made.
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  code = errno;
  return is_folder(folder) ? 0 : code;
}

platform::Result<void> create_folders(const fs::path& folder) {
  if (int code = make_folders(folder)) return platform::fail(with_error(folder, code));
  return {};
}

std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A missing, unreadable or unparsable file all yield an empty record, which the loader then gives
// a fresh installation id.
AccountFile read_account_file(const fs::path& folder) {
  std::optional<std::string> text = read_text_file(folder / "account.json");
  if (!text) return AccountFile{};
  auto record = json::read_text<AccountFile>(*text);
  return record ? std::move(record).value() : AccountFile{};
}

platform::CredentialEntry entry_of(const SecretStore& s) { return {s.service, "refresh_token"}; }

platform::Error keychain(const platform::Error& e) { return platform::Error{"keychain: " + e.message}; }

}  // namespace

const json::Record<AccountFile>& json_record(json::Tag<AccountFile>) {
  static const json::Record<AccountFile> r{"AccountFile", {
      json::field("installation_id", &AccountFile::installation_id, json::or_default(std::string())),
      json::field("email", &AccountFile::email),
      json::field("email_verify_by", &AccountFile::email_verify_by),
      json::field("legal_seen", &AccountFile::legal_seen, json::or_default(legal::LegalSeen{})),
  }};
  return r;
}

const json::Record<SecretFile>& json_record(json::Tag<SecretFile>) {
  static const json::Record<SecretFile> r{"SecretFile", {
      json::field("refresh_token", &SecretFile::refresh_token),
  }};
  return r;
}

std::string AccountFile::to_pretty_json() const {
  Json seen{{"terms", seen_json(legal_seen.terms)},
            {"privacy", seen_json(legal_seen.privacy)},
            {"accept_next", legal_seen.accept_next}};
  Json file{{"installation_id", installation_id},
            {"email", or_null(email)},
            {"email_verify_by", or_null(email_verify_by)},
            {"legal_seen", std::move(seen)}};
  // Invalid UTF-8 in a string is replaced instead of throwing, so saving cannot fail on the text
  // itself.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

platform::Result<void> AccountFile::save(const fs::path& folder) const {
  return write_json_atomically(folder / "account.json", to_pretty_json());
}

platform::Result<void> write_json_atomically(const fs::path& target, std::string_view bytes) {
  // A target with no parent folder, such as an empty path or "/", is refused before anything is
  // made.
  if (target.empty() || target == target.root_path()) return platform::fail("no parent directory");
  TRY(create_folders(target.parent_path()));
  fs::path temporary = target;
  // For "account.json" the temporary file is "account.json.tmp" beside it.
  temporary.replace_extension("json.tmp");
  // Owner-only from creation, so the token is never readable by others, not even for a moment.
  auto written = platform::write_atomically(target, temporary, bytes,
                                            {.sync = platform::Sync::None,
                                             .mode = 0600,
                                             .after_failed_rename = platform::AfterFailedRename::KeepTemporary});
  if (written) return {};
  // A failed rename keeps the temporary file, so the message names the target; any earlier step
  // names the temporary.
  bool renaming = written.error().step == platform::AtomicWriteError::Step::Rename;
  return platform::fail((renaming ? target : temporary).string() + ": " + written.error().to_string());
}

std::string installation_id_from(std::array<std::uint8_t, 16> b) {
  // Sets the version nibble to 4 and the top variant bits to 10, as in a random UUID: a byte 0xFF
  // at index 6 becomes 0x4F, at index 8 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = lower_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

AccountFile load_account_file(const fs::path& folder, const LoadOptions& options) {
  AccountFile record = read_account_file(folder);
  // An id already on record is kept as is, without writing the file.
  if (!record.installation_id.empty()) return record;
  std::array<std::uint8_t, 16> bytes{};
  if (!options.random(bytes)) {
    options.report("accounts: no random source for the installation id");
    // With no id the caller gets an empty record; nothing is written.
    return AccountFile{};
  }
  record.installation_id = installation_id_from(bytes);
  // The new id is saved before use, so a later run reads the same one; a failed save gives an
  // empty record instead.
  if (auto saved = record.save(folder); !saved) {
    options.report("accounts: " + saved.error().message);
    return AccountFile{};
  }
  return record;
}

AccountFile load_account_file(const fs::path& folder) {
  // The usual options: failures go to telemetry and the bytes come from the platform's random
  // source.
  return load_account_file(folder, LoadOptions{[](std::string m) { telemetry::report_error(std::move(m)); },
                                               [](std::span<std::uint8_t> out) { return platform::fill_random(out); }});
}

platform::Result<std::optional<std::string>> SecretStore::refresh_token() const {
  if (use_file) {
    std::optional<std::string> text = read_text_file(file);
    // In file mode, a missing or unparsable file means no token rather than an error.
    if (!text) return std::optional<std::string>();
    auto secret = json::read_text<SecretFile>(*text);
    if (!secret) return std::optional<std::string>();
    return secret->refresh_token;
  }
  auto token = platform::read_password(entry_of(*this), credential_store_limit);
  if (!token) return platform::fail(keychain(token.error()));
  return std::move(token).value();
}

platform::Result<void> SecretStore::save_refresh_token(std::string_view token) const {
  if (use_file) {
    // The token is written as a one-member JSON object through the same owner-only atomic write.
    std::string text = nlohmann::ordered_json{{"refresh_token", token}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    return write_json_atomically(file, text);
  }
  auto saved = platform::write_password(entry_of(*this), token, credential_store_limit);
  if (!saved) return platform::fail(keychain(saved.error()));
  return {};
}

platform::Result<void> SecretStore::delete_refresh_token() const {
  if (use_file) {
    // A file already gone (ENOENT) counts as deleted, so deleting twice succeeds.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return platform::fail(with_error(file, errno));
    return {};
  }
  auto deleted = platform::delete_password(entry_of(*this), credential_store_limit);
  if (!deleted) return platform::fail(keychain(deleted.error()));
  return {};
}

}  // namespace account::store
