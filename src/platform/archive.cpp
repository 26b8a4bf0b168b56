#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string reason(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text ? text : "unknown archive error");
}

// What the system said, in the words a person reads when a volume is full.
std::string system_text(int code) {
  if (code == ENOSPC) return "no space left on the volume";
  if (code == EDQUOT) return "the disk quota is used up";
  if (code == EFBIG) return "the file is larger than this system allows";
  return OsError{code}.to_string();
}

std::string write_failure(archive* out, const std::string& name) {
  int code = archive_errno(out);
  if (code == ENOSPC || code == EDQUOT || code == EFBIG) return "cannot unpack " + name + ": " + system_text(code);
  return reason(out, "cannot unpack " + name);
}

// The components of a slash-separated path, without empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= path.size();) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(i, slash - i);
    if (!c.empty() && c != ".") parts.push_back(c);
    i = slash + 1;
  }
  return parts;
}

// An open file read by position, so the reader never depends on (or moves) the file's offset.
struct FileFeed {
  int fd = -1;
  la_int64_t offset = 0;
  la_int64_t size = 0;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

la_ssize_t feed_read(archive* a, void* data, const void** block) {
  auto* f = static_cast<FileFeed*>(data);
  ssize_t n;
  do n = ::pread(f->fd, f->buffer.data(), f->buffer.size(), f->offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    archive_set_error(a, errno, "cannot read the archive: %s", OsError::last().to_string().c_str());
    return ARCHIVE_FATAL;
  }
  f->offset += n;
  *block = f->buffer.data();
  return n;
}

la_int64_t feed_skip(archive*, void* data, la_int64_t request) {
  auto* f = static_cast<FileFeed*>(data);
  la_int64_t skipped = std::clamp<la_int64_t>(f->size - f->offset, 0, request);
  f->offset += skipped;
  return skipped;
}

la_int64_t feed_seek(archive*, void* data, la_int64_t offset, int whence) {
  auto* f = static_cast<FileFeed*>(data);
  la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->offset : f->size;
  if (base + offset < 0) return ARCHIVE_FATAL;
  return f->offset = base + offset;
}

// A libarchive reader over the source, with what its callbacks read from.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open(const ArchiveSource& source) {
    auto reader = std::unique_ptr<Reader>(new Reader);
    archive* a = reader->archive_.get();
    if (!a) return fail("out of memory");
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_zip(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    int rc;
    if (source.fd < 0) {
      rc = archive_read_open_memory(a, source.bytes.data(), source.bytes.size());
    } else {
      struct stat info {};
      if (::fstat(source.fd, &info) != 0) return fail("cannot read the archive: " + OsError::last().to_string());
      reader->feed_.fd = source.fd;
      reader->feed_.size = info.st_size;
      archive_read_set_read_callback(a, feed_read);
      archive_read_set_skip_callback(a, feed_skip);
      archive_read_set_seek_callback(a, feed_seek);
      archive_read_set_callback_data(a, &reader->feed_);
      rc = archive_read_open1(a);
    }
    if (rc != ARCHIVE_OK) return fail(reason(a, "not an archive"));
    return reader;
  }

  archive* get() const { return archive_.get(); }

  // The next entry; none at the end.
  Result<archive_entry*> next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(get(), &entry);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    if (rc < ARCHIVE_WARN) return fail(reason(get(), "the archive is damaged"));
    return entry;
  }

 private:
  Reader() : archive_(archive_read_new()) {}
  std::unique_ptr<archive, ReadDeleter> archive_;
  FileFeed feed_;
};

// Checks one entry and points its paths into `root`; answers the entry's path inside the
// folder, none for the archive's own root ("./").
Result<std::optional<fs::path>> place_entry(archive_entry* entry, const fs::path& root) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  auto path = contained_entry_path(name);
  if (!path) return fail("the archive entry " + name + " would leave the update folder");
  if (path->empty()) return std::optional<fs::path>{};
  auto type = archive_entry_filetype(entry);
  if (const char* hard = archive_entry_hardlink(entry)) {
    auto target = contained_entry_path(hard);
    if (!target || target->empty()) return fail("the hard link " + name + " points outside the update folder");
    archive_entry_set_hardlink(entry, (root / *target).c_str());
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(*path, target))
      return fail("the symbolic link " + name + " points outside the update folder");
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return fail("the archive entry " + name + " is not a file, folder or link");
  }
  archive_entry_set_pathname(entry, (root / *path).c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return path;
}

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Adds `more` to `total`, failing past `limit`.
Result<void> add_bytes(std::uint64_t& total, std::uint64_t more, std::uint64_t limit) {
  if (more > limit || total > limit - more) return fail("the archive unpacks to more than " + size_text(limit));
  total += more;
  return {};
}

// The data of the current entry, counted and dropped.
Result<std::uint64_t> count_data(archive* in, std::uint64_t limit) {
  std::uint64_t total = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc;
  while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) TRY(add_bytes(total, size, limit));
  if (rc != ARCHIVE_EOF) return fail(reason(in, "the archive is damaged"));
  return total;
}

Result<void> count_entry(std::uint64_t& entries, const ArchiveSize& limit) {
  if (++entries > limit.entries) return fail("the archive holds more than " + std::to_string(limit.entries) + " entries");
  return {};
}

// An unpacked file, read back: its full length, and on the device.
Result<void> check_on_disk(const fs::path& path, const std::string& name, la_int64_t declared, bool& sync_volume) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail("cannot read back " + name + ": " + OsError::last().to_string());
  if (declared >= 0 && info.st_size != declared)
    return fail("cannot unpack " + name + ": " + std::to_string(info.st_size) + " of " + std::to_string(declared) +
                " bytes arrived");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES) {
    sync_volume = true;  // a file its own archive made unreadable goes with the whole volume
    return {};
  }
  if (!fd.valid() || ::fsync(fd.get()) != 0) return fail("cannot unpack " + name + ": " + system_text(errno));
  return {};
}

Result<void> flush_folders(const fs::path& root, const std::set<fs::path>& folders, bool sync_volume) {
  for (const auto& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == EACCES) {
      sync_volume = true;
      continue;
    }
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail("cannot flush " + folder.string() + ": " + system_text(errno));
  }
  if (!sync_volume) return {};
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail("cannot flush the volume: " + system_text(errno));
  return {};
}

// The folders an entry at `path` lives in, and itself when it is one.
void note_folders(std::set<fs::path>& folders, const fs::path& root, const fs::path& path, bool is_folder) {
  fs::path at = root;
  folders.insert(at);
  auto last = std::prev(path.end());
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (it == last && !is_folder) break;
    at /= *it;
    folders.insert(at);
  }
}

class Unpacker {
 public:
  Unpacker(archive* in, archive* out, fs::path root, const ArchiveSize& limit)
      : in_(in), out_(out), root_(std::move(root)), limit_(limit) {}

  Result<void> entry(archive_entry* entry, const fs::path& path) {
    TRY(count_entry(entries_, limit_));
    const std::string name = path.generic_string();
    const auto type = archive_entry_filetype(entry);
    const bool linked = archive_entry_hardlink(entry) != nullptr;
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    note_folders(folders_, root_, path, type == AE_IFDIR);
    // libarchive answers ARCHIVE_WARN for a write that did not go through and then pads the file
    // to its declared length: anything but ARCHIVE_OK is a failed unpack.
    if (archive_write_header(out_, entry) != ARCHIVE_OK) return fail(write_failure(out_, name));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(in_, &block, &size, &offset)) == ARCHIVE_OK) {
      if (size > limit_.bytes - written_) return fail("the archive unpacks to more than it declares");
      written_ += size;
      la_ssize_t put = archive_write_data_block(out_, block, size, offset);
      if (put != ARCHIVE_OK && put != static_cast<la_ssize_t>(size)) return fail(write_failure(out_, name));
    }
    if (rc != ARCHIVE_EOF) return fail(reason(in_, "the archive is damaged"));
    if (archive_write_finish_entry(out_) != ARCHIVE_OK) return fail(write_failure(out_, name));
    if (type == AE_IFREG && !linked) TRY(check_on_disk(root_ / path, name, declared, sync_volume_));
    return {};
  }

  Result<void> finish() {
    // Folders get their final permissions here, so they are flushed after it.
    if (archive_write_close(out_) != ARCHIVE_OK) return fail(write_failure(out_, "the archive's folders"));
    if (entries_ == 0) return fail("the archive is empty");
    return flush_folders(root_, folders_, sync_volume_);
  }

 private:
  archive* in_;
  archive* out_;
  fs::path root_;
  ArchiveSize limit_;
  std::uint64_t written_ = 0;
  std::uint64_t entries_ = 0;
  std::set<fs::path> folders_;
  bool sync_volume_ = false;
};

}  // namespace

std::optional<fs::path> contained_entry_path(std::string_view entry_path) {
  if (entry_path.empty() || entry_path.front() == '/') return std::nullopt;
  fs::path path;
  for (auto c : components(entry_path)) {
    if (c == "..") return std::nullopt;  // even one that would climb back in: ours have none
    path /= c;
  }
  return path;
}

bool link_stays_inside(const fs::path& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // ".." only in front: they climb real folders (nothing is unpacked through a link), and the
  // rest only descends, through links that obey the same rule. A ".." after a link could climb
  // out of wherever that link leads.
  const auto folder = link_path.parent_path();
  auto depth = static_cast<std::ptrdiff_t>(std::distance(folder.begin(), folder.end()));
  bool descending = false;
  for (auto c : components(target)) {
    if (c != "..") {
      descending = true;
    } else if (descending || --depth < 0) {
      return false;
    }
  }
  return true;
}

Result<ArchiveSize> measure_archive(ArchiveSource source, const ArchiveSize& limit) {
  auto reader = TRY(Reader::open(source));
  ArchiveSize total;
  std::set<fs::path> links;
  while (archive_entry* entry = TRY(reader->next())) {
    auto path = TRY(place_entry(entry, "/"));
    if (!path) continue;
    TRY(count_entry(total.entries, limit));
    // The unpack refuses to write through a link it made; refused here, nothing is written.
    for (fs::path above = path->parent_path(); !above.empty(); above = above.parent_path())
      if (links.contains(above)) return fail("the archive entry " + path->generic_string() + " goes through a link");
    if (archive_entry_filetype(entry) == AE_IFLNK) links.insert(*path);
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::uint64_t size = archive_entry_size_is_set(entry)
                             ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                             : TRY(count_data(reader->get(), limit.bytes - total.bytes));
    TRY(add_bytes(total.bytes, size, limit.bytes));
  }
  if (total.entries == 0) return fail("the archive is empty");
  return total;
}

Result<void> extract_archive(ArchiveSource source, const fs::path& folder, const ArchiveSize& limit) {
  std::error_code ec;
  // Without symbolic links in the folder's own path, libarchive's link check covers it all.
  auto root = fs::canonical(folder, ec);
  if (ec) return fail("cannot open the update folder: " + ec.message());
  auto reader = TRY(Reader::open(source));
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  Unpacker unpacker(reader->get(), writer.get(), root, limit);
  while (archive_entry* entry = TRY(reader->next())) {
    if (auto path = TRY(place_entry(entry, root))) TRY(unpacker.entry(entry, *path));
  }
  return unpacker.finish();
}

}  // namespace platform
