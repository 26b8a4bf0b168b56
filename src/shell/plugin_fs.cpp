// The fs plug-in: file commands for the page, limited to the paths picked in dialogs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/atomic_write.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/percent_decoding.h"
#include "platform/whole_file.h"
#include "shell/args.h"
#include "shell/plugins.h"

namespace shell {
namespace fs = std::filesystem;
using platform::Result;

namespace {

// The number of lines in each chunk when maxLines is not given.
constexpr std::uint64_t kDefaultMaxLines = 1000;
// The 33rd reader that is opened evicts the oldest one still kept.
constexpr std::size_t kMaxOpenLineReaders = 32;

platform::Error failure_text(std::string_view command, const fs::path& path, std::string_view why) {
  return {std::string(command) + "(" + path_text(path) + "): " + std::string(why)};
}

platform::Error os_failure(std::string_view command, const fs::path& path, platform::OsError error) {
  return failure_text(command, path, error.to_string());
}

platform::Error os_failure(std::string_view command, const fs::path& path, const std::error_code& ec) {
  return os_failure(command, path, platform::OsError{ec.value()});
}

// Links are followed for the part of the path that exists. On failure it falls back to a lexical
// normalisation, so a comparison can still be made.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// The `path` argument, when the scope allows it.
Result<fs::path> scoped_path(App& app, const Args& args) {
  auto text = TRY(args.get<std::string>("path"));
  fs::path path(text);
  // The path must be absolute and allowed both as written and once resolved. A link inside a
  // granted folder that points outside it fails the second test.
  if (!path.is_absolute() || !fs_scope_allows(app, path)) return platform::fail("forbidden path: " + text);
  return path;
}

Result<std::vector<std::uint8_t>> read_whole(std::string_view command, const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return platform::fail(os_failure(command, path, bytes.error()));
  return std::move(*bytes);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes "<target>.tmp", flushes it to the device and renames it over the target (the file a
// symbolic link names, when the target is one); the temporary file goes after any failure.
Result<void> write_replacing(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  // For an existing path, canonical follows links, so the temporary file and the rename land
  // beside the real file and the link itself survives. A new path is used as given.
  fs::path target = fs::exists(path, ec) ? fs::canonical(path, ec) : path;
  if (ec) return platform::fail(os_failure("write_text_file", path, ec));
  fs::path tmp = target;
  tmp += ".tmp";
  auto written = platform::write_atomically(target, tmp, contents);
  if (!written) return platform::fail(failure_text("write_text_file", path, written.error().to_string()));
  return {};
}

Json dir_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  auto own = entry.symlink_status(ec);
  // Both statuses share ec and any error is ignored. A broken link reports isSymlink true, with
  // isDirectory and isFile both false.
  auto followed = entry.status(ec);
  return {{"name", path_text(entry.path().filename())},
          {"isDirectory", fs::is_directory(followed)},
          {"isFile", fs::is_regular_file(followed)},
          {"isSymlink", fs::is_symlink(own)}};
}

Result<Json> list_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  std::vector<fs::directory_entry> entries;
  // Iteration stops at the first error, and that error fails the whole listing rather than
  // returning part of it.
  for (; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return platform::fail(os_failure("read_dir", path, ec));
  // Entries are sorted by file name, so a listing does not depend on the order the directory hands
  // back.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(dir_entry(e));
  return out;
}

Result<Json> make_dir(const fs::path& path, bool recursive) {
  if (!recursive) {
    // A plain mkdir fails on an existing folder or a missing parent. create_directories, used
    // below, makes every missing parent and accepts an existing folder.
    if (::mkdir(path.c_str(), 0777) != 0) return platform::fail(os_failure("mkdir", path, platform::OsError::last()));
    return Json(nullptr);
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return platform::fail(os_failure("mkdir", path, ec));
  return Json(nullptr);
}

// A text file read a few lines at a time.
class LineReader {
 public:
  LineReader(fs::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Up to `max` lines; `done` once the file is exhausted.
  Result<Json> next(std::uint64_t max) {
    // The lock keeps two overlapping calls on one reader from changing the buffer at the same
    // time; each takes its lines in turn.
    std::lock_guard lock(mutex_);
    Json lines = Json::array();
    while (lines.size() < max) {
      // scanned_ marks how far pending_ has already been searched, so after a read only the new
      // bytes are searched for '\n'.
      auto newline = as_text(pending_).find('\n', scanned_);
      if (newline != std::string_view::npos) {
        lines.push_back(take_line(newline, 1));
        continue;
      }
      scanned_ = pending_.size();
      if (at_end_) {
        // A final line without a newline is still answered.
        if (!pending_.empty()) lines.push_back(take_line(pending_.size(), 0));
        break;
      }
      auto got = fd_.read_some(pending_);
      if (!got) return platform::fail(os_failure("read_text_file_lines", path_, got.error()));
      // A read of zero bytes marks the end of the file.
      at_end_ = *got == 0;
    }
    // With max 2 and the file "a\nb\nc", the first call gives ["a","b"] with done false. The next
    // call reads to the end and gives ["c"] with done true.
    bool done = at_end_ && pending_.empty();
    return Json{{"lines", std::move(lines)}, {"done", done}};
  }

 private:
  std::string take_line(std::size_t end, std::size_t separator) {
    std::string_view line = as_text(pending_).substr(0, end);
    // One trailing '\r' is stripped so CRLF lines come out clean. Bytes that are not valid UTF-8
    // are replaced rather than failing the read.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string text = platform::utf8_lossy(line);
    // The line and its separator are both removed, and searching restarts at the front of the
    // buffer.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end + separator));
    scanned_ = 0;
    return text;
  }

  std::mutex mutex_;
  fs::path path_;
  platform::UniqueFd fd_;
  std::vector<std::uint8_t> pending_;
  std::size_t scanned_ = 0;
  bool at_end_ = false;
};

// The open line readers by id. The page may walk away from a reader, so only the newest few
// are kept.
class LineReaders {
 public:
  std::uint64_t add(std::shared_ptr<LineReader> reader) {
    std::lock_guard lock(mutex_);
    // Ids only grow and the map is ordered by id, so begin() holds the oldest reader.
    if (readers_.size() >= kMaxOpenLineReaders) readers_.erase(readers_.begin());
    std::uint64_t id = next_id_++;
    readers_.emplace(id, std::move(reader));
    return id;
  }
  std::shared_ptr<LineReader> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(id);
    return it == readers_.end() ? nullptr : it->second;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    readers_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<LineReader>> readers_;
};

Result<Json> next_lines(LineReaders& readers, std::uint64_t id, std::uint64_t max) {
  auto reader = readers.find(id);
  if (!reader) return platform::fail("read_text_file_lines_next: no open reader " + std::to_string(id));
  auto chunk = reader->next(max);
  // The reader is dropped once it fails or reports done, so a later call with that id answers "no
  // open reader".
  if (!chunk || (*chunk)["done"].get<bool>()) readers.remove(id);
  return chunk;
}

Result<std::uint64_t> max_lines(const Args& args) {
  auto max = TRY(args.optional_count("maxLines"));
  // Zero would answer no lines and never move forward, so it is refused. An absent value means
  // kDefaultMaxLines.
  if (max && *max == 0) return platform::fail(args.invalid("maxLines", "must be at least 1"));
  return max.value_or(kDefaultMaxLines);
}

Result<Json> open_lines(App& app, const Args& args, LineReaders& readers) {
  auto path = TRY(scoped_path(app, args));
  auto max = TRY(max_lines(args));
  // O_CLOEXEC keeps the descriptor out of any process started later.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::fail(os_failure("read_text_file_lines", path, platform::OsError::last()));
  auto reader = std::make_shared<LineReader>(path, std::move(fd));
  std::uint64_t id = readers.add(reader);
  // The first chunk comes in the same reply, with the id added. If that chunk is already done, the
  // reader is removed and the id cannot be used again.
  auto chunk = next_lines(readers, id, max);
  if (!chunk) return chunk;
  (*chunk)["id"] = id;
  return chunk;
}

}  // namespace

void allow_picked_path(App& app, const fs::path& picked, bool recursive) {
  app.allow_path(picked, recursive);
  fs::path real = resolved(picked);
  // The resolved path is granted too when it differs, so both the path as written and its target
  // pass fs_scope_allows.
  if (real != picked.lexically_normal()) app.allow_path(real, recursive);
}

bool fs_scope_allows(const App& app, const fs::path& path) {
  return app.path_allowed(path) && app.path_allowed(resolved(path));
}

Plugin fs_plugin() {
  Plugin p;
  p.name = "fs";
  auto readers = std::make_shared<LineReaders>();
  p.commands["exists"] = answered_on_worker([](App& app, const Args& args) -> Result<Json> {
    auto path = TRY(scoped_path(app, args));
    std::error_code ec;
    // The error code is ignored, so a path that cannot be checked answers false.
    return Json(fs::exists(path, ec));
  });
  p.commands["mkdir"] = answered_on_worker([](App& app, const Args& args) -> Result<Json> {
    auto path = TRY(scoped_path(app, args));
    return make_dir(path, TRY(args.flag("recursive", false)));
  });
  p.commands["read_dir"] = answered_on_worker([](App& app, const Args& args) -> Result<Json> {
    return list_dir(TRY(scoped_path(app, args)));
  });
  p.commands["read_text_file"] = answered_on_worker([](App& app, const Args& args) -> Result<Json> {
    auto path = TRY(scoped_path(app, args));
    // The whole file is read, and invalid UTF-8 is replaced rather than refused.
    return Json(platform::utf8_lossy(as_text(TRY(read_whole("read_text_file", path)))));
  });
  p.commands["read_text_file_lines"] = answered_on_worker([readers](App& app, const Args& args) {
    return open_lines(app, args, *readers);
  });
  p.commands["read_text_file_lines_next"] = answered_on_worker([readers](App&, const Args& args) -> Result<Json> {
    auto id = TRY(args.count("id"));
    return next_lines(*readers, id, TRY(max_lines(args)));
  });
  p.commands["write_text_file"] = answered_on_worker([](App& app, const Args& args) -> Result<Json> {
    auto path = TRY(scoped_path(app, args));
    TRY(write_replacing(path, TRY(args.get<std::string>("contents"))));
    return Json(nullptr);
  });
  p.commands["read_file"] = [](App& app, Invoke& call) {
    // The responder is copied out before call is moved into the task. Copies share the call, so
    // either one can answer it.
    Responder responder = call.responder;
    run_on_worker(app, responder, [&app, call = std::move(call)] {
      Args args(call, Args::Shape::Record);
      // The bytes are answered raw rather than as JSON text.
      reply(call.responder, [&]() -> Result<Bytes> { return read_whole("read_file", TRY(scoped_path(app, args))); }());
    });
  };
  return p;
}

}  // namespace shell
