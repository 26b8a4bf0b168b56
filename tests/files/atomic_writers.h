// The program's writers that replace a file through a temporary name beside it, as a table:
// the file commands' writer, the account file, the secret file and the preferences.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "account/store.h"
#include "file_commands.h"
#include "telemetry.h"

namespace files_test {

struct AtomicWriter {
  const char* name;
  const char* file;       // the target's name in its folder; the temporary is "<file>.tmp"
  unsigned mode;          // the new file's permission bits under the file-creation mask 022
  std::function<bool(const std::filesystem::path& folder)> write;  // true when it wrote
};

inline std::vector<AtomicWriter> atomic_writers() {
  namespace fs = std::filesystem;
  return {
      {"file commands", "scene.kvr", 0644,
       [](const fs::path& folder) { return commands::write_text_file((folder / "scene.kvr").string(), "scene").ok(); }},
      {"account file", "account.json", 0600,
       [](const fs::path& folder) {
         account::store::AccountFile file;
         file.installation_id = "0b5e8c4a-9d3e-4f1a-8b2c-7d6e5f4a3b2c";
         return file.save(folder).ok();
       }},
      {"secret file", "account-secret.json", 0600,
       [](const fs::path& folder) {
         account::store::SecretStore store{"com.kavra.editor.agent", folder / "account-secret.json", true};
         return store.save_refresh_token("refresh-token-that-must-not-leak").ok();
       }},
      // Off, so that no crash-report client starts.
      {"preferences", "preferences.json", 0644,
       [](const fs::path& folder) { return telemetry::set_crash_reports(false, folder).ok(); }},
  };
}

}  // namespace files_test
