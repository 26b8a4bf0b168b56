/*
 * Implements the file commands the page calls: reading and writing text and binary files at
 * absolute paths, revealing a path in the file manager, showing open and save panels, and the
 * flush and dirty-state commands. Writes first create missing parent folders, then write
 * atomically through a temporary file beside the target, taking turns per resolved target path
 * under a process-wide lock table. Panels are shown by posting to the main thread while the
 * calling worker blocks on a one-shot channel for the picked path. The *_command bodies at the end
 * read the arguments and forward to these functions.
 */
#include "file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "flush.h"
#include "platform/atomic_write.h"
#include "platform/file_ranges.h"
#include "platform/file_manager.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"
#include "platform/percent_decoding.h"
#include "platform/unique_fd.h"
#include "platform/utf8_validation.h"
#include "platform/whole_file.h"
#include "platform/worker_pool.h"

namespace commands {
namespace {

// Carries the target path of write_binary_file, whose body is raw bytes; its value is
// percent-decoded.
constexpr std::string_view kPathHeader = "x-kavra-path";

platform::Unexpected<platform::Error> refuse(std::string text) { return platform::fail(std::move(text)); }

// Text of the last operating-system error, so it must be taken right after the failing call.
std::string last_os_error() { return platform::OsError::last().to_string(); }

// --- reading ------------------------------------------------------------------------------

// Straight into the answer's string: one buffer of the file's size, never copied.
TextResult<std::string> read_whole_text(std::string_view path) {
  auto text = platform::read_whole_file_text(std::filesystem::path(path));
  if (!text) return refuse(text.error().to_string());
  return std::move(text).value();
}

// --- writing ------------------------------------------------------------------------------

// Two writes to one target share its temporary file; each target's writes take turns so that
// neither renames a temporary file the other is still filling.
class TargetLocks {
 public:
  // Waits for the target's turn on construction and gives it back on destruction; copying is
  // deleted so each acquire is matched by exactly one release.
  class Guard {
   public:
    Guard(TargetLocks& owner, std::string target) : owner_(owner), target_(std::move(target)) {
      owner_.acquire(target_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { owner_.release(target_); }

   private:
    TargetLocks& owner_;
    std::string target_;
  };

 private:
  struct Entry {
    std::mutex mutex;
    // Counts the guards holding or waiting on this target, so its entry is not erased while any of
    // them still needs it.
    int users = 0;
  };
  void acquire(const std::string& target) {
    Entry* entry;
    {
      // Only registration happens under the table lock; waiting on the entry's own mutex comes
      // after, so one busy target never blocks writers of others.
      std::lock_guard lock(mutex_);
      auto& slot = entries_[target];
      // Entries sit behind unique_ptr so their address stays fixed while the map changes.
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->users;
      entry = slot.get();
    }
    entry->mutex.lock();
  }
  void release(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    // A guard only releases a target it acquired, so the entry is always found; the last user
    // erases it.
    it->second->mutex.unlock();
    if (--it->second->users == 0) entries_.erase(it);
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// Process-wide because every writer in the process must see the same turn-taking.
TargetLocks& target_locks() {
  // A function-local static, created once on first use.
  static TargetLocks locks;
  return locks;
}

std::string canonical_or_given(std::string_view path) {
  std::string given(path);
  char resolved[PATH_MAX];
  // realpath resolves symbolic links and relative parts, so two spellings of one existing file
  // share one lock and one temporary file; a path that does not exist yet is kept as given.
  if (::realpath(given.c_str(), resolved) == nullptr) return given;
  return resolved;
}

// The folder a path lies in: trailing separators do not count; "/" and "" have none, a bare
// name has the empty one.
std::optional<std::string> parent_folder(std::string_view path) {
  auto trim = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  // Examples: "/a/b//" trims to "/a/b" and gives "/a"; "/a" gives "/"; "name" gives "".
  std::string_view p = trim(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(trim(p.substr(0, slash)));
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the mask's bits: existing folders are fine, anything else in the way is an error.
TextResult<void> create_folders(const std::string& folder) {
  // An empty folder comes from a bare file name, which needs nothing created.
  if (folder.empty() || is_folder(folder)) return {};
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  // ENOENT means a parent is missing and leads to the recursion below; for any other error the
  // folder is checked again because another writer may have just made it, and the error text is
  // saved first since stat can change errno.
  if (errno != ENOENT) {
    std::string error = last_os_error();
    if (is_folder(folder)) return {};
    return refuse(error);
  }
  if (auto parent = parent_folder(folder)) TRY(create_folders(*parent));
  // After the parents exist, either this mkdir works or a concurrent writer has already made the
  // folder.
  if (::mkdir(folder.c_str(), 0777) == 0 || is_folder(folder)) return {};
  return refuse(last_os_error());
}

// Step shared by both writing commands: the parent folders, then the atomic write.
TextResult<void> write_file_with_folders(std::string_view command, std::string_view path,
                                         std::span<const std::uint8_t> bytes) {
  // Skipped for a bare name (empty parent) and for "/" (no parent).
  if (auto parent = parent_folder(path); parent && !parent->empty()) {
    auto made = create_folders(*parent);
    if (!made) return refuse(std::string(command) + " mkdir(" + *parent + "): " + made.error().message);
  }
  auto written = write_file_atomically(path, bytes);
  if (!written) return refuse(std::string(command) + "(" + std::string(path) + "): " + written.error().message);
  return {};
}

// Views the text's bytes in place; no copy is made.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// --- the path header ----------------------------------------------------------------------

std::string bad_header(std::string_view why) {
  return "write_binary_file: bad " + std::string(kPathHeader) + " header: " + std::string(why);
}

TextResult<std::string> path_from_header(const shell::Headers& headers) {
  // Only the first header of that name is used.
  auto value = headers.first(kPathHeader);
  if (!value) return refuse("write_binary_file: missing the " + std::string(kPathHeader) + " header");
  auto path = platform::percent_decoded_header(*value);
  if (!path) return refuse(bad_header(path.error().message));
  return std::move(path).value();
}

// --- dialogs ------------------------------------------------------------------------------

// Text of the channel that carries a panel's answer when the panel went away without one.
constexpr std::string_view kClosedChannel = "receiving on a closed channel";

shell::FileDialogOptions panel_options(const std::vector<DialogFilter>& filters) {
  shell::FileDialogOptions options;
  for (const auto& f : filters) options.filters.push_back(shell::FileFilter{f.name, f.extensions});
  return options;
}

// The path's native bytes go through utf8_replacing_bad so the answer is text.
std::optional<std::string> display_form(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return platform::utf8_replacing_bad(path->native());
}

// Shows a panel from the main thread and blocks this worker on a one-slot channel until the
// answer handler (run by the backend when the person is done) fills it.
template <class Answer, class Show>
TextResult<std::optional<std::string>> ask_panel(shell::App& app, std::string_view command, Show show) {
  // The sender is shared so the answer handler can be copied by the backend and still send once.
  auto [tx, rx] = platform::oneshot<std::optional<std::string>>();
  auto sender = std::make_shared<platform::OneShotSender<std::optional<std::string>>>(std::move(tx));
  // Must be called from a worker: the panel runs on the main thread through post, and the recv
  // below blocks until the answer comes, so the table runs both panel commands as Worker.
  app.post([&app, show, sender = std::move(sender)]() mutable {
    show(app.backend(), [sender](Answer answer) { sender->send(display_form(std::move(answer))); });
  });
  auto answer = rx.recv();
  // recv fails only when the sender is dropped without sending, as when the panel goes away with
  // no answer.
  if (!answer) return refuse(std::string(command) + ": " + std::string(kClosedChannel));
  return std::move(*answer);
}

std::optional<std::filesystem::path> first_path(shell::PickedPaths picked) {
  if (picked.empty()) return std::nullopt;
  // Only the first picked path is answered; none when nothing was picked.
  return std::move(picked.front());
}

}  // namespace

const platform::json::Record<DialogFilter>& json_record(platform::json::Tag<DialogFilter>) {
  // Maps the JSON keys "name" and "extensions" onto DialogFilter's members for read_value.
  static const platform::json::Record<DialogFilter> record{
      "DialogFilter",
      {
          platform::json::field("name", &DialogFilter::name),
          platform::json::field("extensions", &DialogFilter::extensions),
      }};
  return record;
}

TextResult<std::vector<DialogFilter>> read_dialog_filters(const shell::Json& value) {
  auto filters = platform::json::read_value<std::vector<DialogFilter>>(value);
  if (!filters) return refuse(filters.error().message());
  return std::move(filters).value();
}

TextResult<void> require_absolute(std::string_view command, std::string_view path) {
  // Only a leading '/' is required; an empty path is refused.
  if (!path.empty() && path.front() == '/') return {};
  return refuse(std::string(command) + ": refusing relative path '" + std::string(path) + "' (must be absolute)");
}

TextResult<void> write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Resolved before locking so that aliases of one file take turns on the same target.
  std::string target = canonical_or_given(path);
  TargetLocks::Guard turn(target_locks(), target);
  // The temporary file is the target's path plus ".tmp", which is why two writes to one target
  // must not overlap.
  auto written = platform::write_atomically(
      target, target + ".tmp", {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return refuse(written.error().to_string());
  return {};
}

TextResult<platform::Utf8Text> read_text_file(std::string_view path) {
  TRY(require_absolute("read_text_file", path));
  auto text = read_whole_text(path);
  std::string why;
  if (!text) {
    why = text.error().message;
  } else if (auto checked = platform::checked_utf8(*text)) {
    // A file that reads but is not valid UTF-8 is refused, as is one that fails to read; both take
    // the "read_text_file(path): " prefix.
    return std::move(*checked);
  } else {
    why = "stream did not contain valid UTF-8";
  }
  return refuse("read_text_file(" + std::string(path) + "): " + why);
}

TextResult<void> write_text_file(std::string_view path, std::string_view contents) {
  TRY(require_absolute("write_text_file", path));
  return write_file_with_folders("write_text_file", path, as_bytes(contents));
}

TextResult<shell::RawAnswer> open_binary_file(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return refuse("read_binary_file: refusing relative path '" + std::string(path) + "' (must be absolute)");
  std::string failed = "read_binary_file(" + std::string(path) + "): ";
  platform::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return refuse(failed + last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refuse(failed + last_os_error());
  // A non-empty regular file is answered from the open descriptor and its stat, with the error
  // prefix kept for reads that fail later; empty files and anything without a size are read here.
  if (S_ISREG(info.st_mode) && info.st_size > 0)
    return shell::RawAnswer(
        shell::FileAnswer{std::make_shared<const platform::FileRanges>(std::move(fd), info), std::move(failed)});
  // What tells no size is read to its end; a folder fails here, at its first read.
  auto bytes = platform::read_to_end(fd.get(), 0);
  if (!bytes) return refuse(failed + bytes.error().to_string());
  return shell::RawAnswer(std::move(bytes).value());
}

TextResult<shell::Bytes> read_binary_file(std::string_view path) {
  shell::RawAnswer answer = TRY(open_binary_file(path));
  if (auto* bytes = std::get_if<shell::Bytes>(&answer)) return std::move(*bytes);
  // Flattens the ranged form into bytes as well, so this caller always gets one buffer.
  return std::get<shell::FileAnswer>(answer).read_whole();
}

TextResult<void> write_binary_file(const shell::InvokeBody& body, const shell::Headers& headers) {
  const shell::Bytes* raw = body.raw();
  // The raw body is checked before the header, so a call with neither reports the body.
  if (!raw) return refuse("write_binary_file: expected a raw body (a Uint8Array)");
  std::string path = TRY(path_from_header(headers));
  // The decoded path must be absolute; missing parent folders are created as for text.
  if (path.empty() || path.front() != '/')
    return refuse("write_binary_file: refusing relative path '" + path +
                  "' (must be absolute, picked via save-dialog)");
  return write_file_with_folders("write_binary_file", path, *raw);
}

TextResult<void> reveal_item_in_dir(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return refuse("reveal_item_in_dir: refusing relative path '" + std::string(path) + "' (must be absolute)");
  // A launch failure is answered with the opener's error text.
  auto shown = platform::show_in_file_manager(path);
  if (!shown) return refuse("reveal_item_in_dir: failed to launch file manager: " + shown.error().to_string());
  return {};
}

TextResult<std::optional<std::string>> show_open_dialog(shell::App& app, const std::vector<DialogFilter>& filters) {
  shell::FileDialogOptions options = panel_options(filters);
  return ask_panel<std::optional<std::filesystem::path>>(
      app, "show_open_dialog", [options](shell::Backend& backend, auto deliver_open_path) {
        backend.show_open_dialog(options, [deliver_open_path](shell::PickedPaths picked) {
          deliver_open_path(first_path(std::move(picked)));
        });
      });
}

TextResult<std::optional<std::string>> show_save_dialog(shell::App& app, std::string_view default_name,
                                                        const std::vector<DialogFilter>& filters) {
  shell::FileDialogOptions options = panel_options(filters);
  options.file_name = std::string(default_name);
  return ask_panel<std::optional<std::filesystem::path>>(
      app, "show_save_dialog", [options](shell::Backend& backend, auto deliver_save_path) {
        // The save panel already delivers one optional path, passed on unchanged.
        backend.show_save_dialog(options, deliver_save_path);
      });
}

// --- the dispatcher's bodies ----------------------------------------------------------------

using shell::Answer;
using shell::Args;

// Arguments are read first; the first bad one rejects the call before the command runs.
Answer<platform::Utf8Text> read_text_file_command(shell::App&, const Args& args) {
  return TRY(read_text_file(TRY(args.get<std::string>("path"))));
}

Answer<void> write_text_file_command(shell::App&, const Args& args) {
  auto path = TRY(args.get<std::string>("path"));
  // The path is read before the contents, and contents go through args.text rather than get.
  TRY(write_text_file(path, TRY(args.text("contents"))));
  return {};
}

Answer<shell::RawAnswer> read_binary_file_command(shell::App&, const Args& args) {
  return TRY(open_binary_file(TRY(args.get<std::string>("path"))));
}

Answer<void> write_binary_file_command(shell::App&, const Args& args) {
  // Uses the call's raw body and headers instead of named arguments.
  TRY(write_binary_file(args.call().body, args.call().headers));
  return {};
}

Answer<void> reveal_item_in_dir_command(shell::App&, const Args& args) {
  TRY(reveal_item_in_dir(TRY(args.get<std::string>("path"))));
  return {};
}

Answer<std::optional<std::string>> show_open_dialog_command(shell::App& app, const Args& args) {
  return TRY(show_open_dialog(app, TRY(args.get<std::vector<DialogFilter>>("filters"))));
}

Answer<std::optional<std::string>> show_save_dialog_command(shell::App& app, const Args& args) {
  auto default_name = TRY(args.get<std::string>("defaultName"));
  return TRY(show_save_dialog(app, default_name, TRY(args.get<std::vector<DialogFilter>>("filters"))));
}

Answer<void> flush_hold_command(shell::App& app, const Args& args) {
  // The registry is dereferenced without a check, so it must be in the app's state before this
  // command runs.
  flush::flush_hold(*app.state<flush::FlushRegistry>(), TRY(args.get<std::uint32_t>("id")));
  return {};
}

Answer<void> flush_complete_command(shell::App& app, const Args& args) {
  auto id = TRY(args.get<std::uint32_t>("id"));
  // proceed may be absent and is passed on as an empty optional.
  auto proceed = TRY(args.get<std::optional<bool>>("proceed"));
  flush::flush_complete(*app.state<flush::FlushRegistry>(), id, proceed);
  return {};
}

Answer<void> set_dirty_command(shell::App& app, const Args& args) {
  // The dirty flag is required; the project state is dereferenced the same way as the flush
  // registry.
  flush::set_dirty(*app.state<flush::ProjectDirty>(), TRY(args.get<bool>("dirty")));
  return {};
}

}  // namespace commands
