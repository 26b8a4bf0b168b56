// The path family: lexical path operations and the base folders the page may ask for.
#include <cstdlib>
#include <fstream>

#include "platform/current_executable.h"
#include "platform/os_error.h"
#include "shell/args.h"
#include "shell/plugin_families.h"

namespace shell {
namespace fs = std::filesystem;
using platform::Result;

namespace {

// "/a/b/" -> "/a/b"; the root stays "/".
std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Without ".", "..", repeated or trailing separators; "." for nothing at all.
std::string normalized(const fs::path& p) {
  // "a/./b/../c/" becomes "a/c", and an empty path becomes ".".
  std::string s = without_trailing_slashes(p.lexically_normal().native());
  return s.empty() ? "." : s;
}

std::string basename_of(std::string path) {
  path = without_trailing_slashes(std::move(path));
  // The root has no last component, so its basename is empty.
  if (path == "/") return "";
  auto slash = path.rfind('/');
  // "/a/b/" gives "b", and "file" gives "file".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirname_of(std::string path) {
  path = without_trailing_slashes(std::move(path));
  auto slash = path.rfind('/');
  // A name with no slash lies in ".". "/a" cuts to "/", and "/a/b" cuts to "/a/" and then to "/a".
  if (slash == std::string::npos) return ".";
  if (path == "/") return "/";
  return without_trailing_slashes(path.substr(0, slash + 1));
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts)
    if (!part.empty()) out /= part;  // an absolute part starts over
  return out;
}

Result<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is unset and one that is empty both fail with "unknown path".
  if (!v || !*v) return platform::fail("unknown path");
  return fs::path(v);
}

Result<fs::path> home() { return env_folder("HOME"); }

// An XDG base folder: the variable when it holds an absolute path, else the folder in home.
Result<fs::path> xdg_base(const char* variable, const char* fallback) {
  auto set = env_folder(variable);
  // A relative value is ignored and the fallback under home is used instead.
  if (set && set->is_absolute()) return *set;
  return TRY(home()) / fallback;
}

// A user folder from "user-dirs.dirs" (XDG_DOWNLOAD_DIR="$HOME/Downloads"), else the
// folder of that name in home.
Result<fs::path> xdg_user_dir(std::string_view key, const char* fallback) {
  fs::path h = TRY(home());
  std::ifstream file(TRY(xdg_base("XDG_CONFIG_HOME", ".config")) / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    // The line must be the key, then '=', then at least two characters for the quotes. A longer
    // key that shares the prefix fails the '=' test.
    if (!line.starts_with(key) || line.size() < key.size() + 3 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // XDG_DOWNLOAD_DIR="$HOME/Downloads" gives home/Downloads. Values that are neither under
    // $HOME/ nor absolute are skipped, and the first usable line wins.
    if (value.starts_with("$HOME/")) return h / value.substr(6);
    if (value.starts_with('/')) return fs::path(value);
  }
  // A missing file means no line is read, so the fallback under home is used.
  return h / fallback;
}

Result<fs::path> executable_folder() {
  auto exe = platform::current_executable();
  if (!exe) return platform::fail("unknown path");
  return exe->parent_path();
}

Result<fs::path> base_directory(const App& app, const Args& args) {
  auto name = TRY(args.get<std::string>("directory"));
  const std::string& id = app.config().identifier;
  // These three names all answer the one folder the App reports.
  if (name == "appData" || name == "appLocalData" || name == "appConfig") return app.app_local_data_dir();
  if (name == "appCache") return TRY(xdg_base("XDG_CACHE_HOME", ".cache")) / id;
  if (name == "appLog") return TRY(home()) / "Library" / "Logs" / id;
  if (name == "home") return home();
  if (name == "temp") return fs::temp_directory_path();
  if (name == "config") return xdg_base("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return xdg_base("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return xdg_base("XDG_CACHE_HOME", ".cache");
  if (name == "resource") return executable_folder();
  struct UserDir {
    const char* name;
    const char* key;
    const char* fallback;
  };
  static constexpr UserDir kUserDirs[] = {
      {"desktop", "XDG_DESKTOP_DIR", "Desktop"},     {"document", "XDG_DOCUMENTS_DIR", "Documents"},
      {"download", "XDG_DOWNLOAD_DIR", "Downloads"}, {"picture", "XDG_PICTURES_DIR", "Pictures"},
      {"audio", "XDG_MUSIC_DIR", "Music"},           {"video", "XDG_VIDEOS_DIR", "Videos"},
      {"public", "XDG_PUBLICSHARE_DIR", "Public"},   {"template", "XDG_TEMPLATES_DIR", "Templates"},
  };
  for (const auto& d : kUserDirs)
    if (name == d.name) return xdg_user_dir(d.key, d.fallback);
  return platform::fail(args.invalid("directory", "unknown base directory " + Json(name).dump()));
}

Result<Json> resolve_directory(App& app, const Args& args) {
  fs::path base = TRY(base_directory(app, args));
  auto sub = TRY(args.get<std::optional<std::string>>("path"));
  // An optional subpath is appended and then normalised: base "/home/u" with "../x" gives
  // "/home/x". An absolute subpath replaces the base.
  return Json(path_text(normalized(sub ? base / *sub : base)));
}

}  // namespace

Plugin path_plugin() {
  Plugin p;
  p.name = "path";
  p.commands["basename"] = answered_now([](App&, const Args& args) -> Result<Json> {
    std::string name = basename_of(TRY(args.get<std::string>("path")));
    auto ext = TRY(args.get<std::optional<std::string>>("ext"));
    // The suffix is cut only when the name is longer than it: "a.txt" with ".txt" gives "a", while
    // ".txt" stays ".txt".
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
    return Json(name);
  });
  p.commands["dirname"] = answered_now([](App&, const Args& args) -> Result<Json> {
    return Json(dirname_of(TRY(args.get<std::string>("path"))));
  });
  p.commands["extname"] = answered_now([](App&, const Args& args) -> Result<Json> {
    // The extension is taken from the basename without its dot: "archive.tar.gz" gives "gz", and a
    // name with no extension gives "".
    std::string ext = fs::path(basename_of(TRY(args.get<std::string>("path")))).extension().native();
    return Json(ext.empty() ? ext : ext.substr(1));
  });
  p.commands["is_absolute"] = answered_now([](App&, const Args& args) -> Result<Json> {
    return Json(fs::path(TRY(args.get<std::string>("path"))).is_absolute());
  });
  p.commands["join"] = answered_now([](App&, const Args& args) -> Result<Json> {
    return Json(normalized(joined(TRY(args.strings("paths")))));
  });
  p.commands["normalize"] = answered_now([](App&, const Args& args) -> Result<Json> {
    return Json(normalized(TRY(args.get<std::string>("path"))));
  });
  p.commands["resolve"] = answered_now([](App&, const Args& args) -> Result<Json> {
    fs::path p = joined(TRY(args.strings("paths")));
    std::error_code ec;
    // A relative joined path is anchored at the process's current folder. Failing to read that
    // folder is reported as an error.
    if (!p.is_absolute()) p = fs::current_path(ec) / p;
    if (ec) return platform::fail("resolve: " + platform::OsError{ec.value()}.to_string());
    return Json(path_text(normalized(p)));
  });
  p.commands["resolve_directory"] = answered_now(resolve_directory);
  return p;
}

Result<fs::path> downloads_folder() { return xdg_user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

}  // namespace shell
