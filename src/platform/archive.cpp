#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <cerrno>
#include <memory>
#include <optional>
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

  // The next entry; none at the end. A header libarchive could not read (it may answer
  // ARCHIVE_RETRY for one, with no name) is damage found after the entry before it.
  Result<archive_entry*> next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(get(), &entry);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(reason(get(), damage_after()));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || *name == '\0') return fail(damage_after() + ": an entry has no name");
    last_ = name;
    return entry;
  }

  // The data of the current entry could not be read.
  std::string data_damage() const { return reason(get(), "the archive is damaged at the entry " + last_); }

 private:
  std::string damage_after() const {
    return last_.empty() ? "the archive is damaged" : "the archive is damaged after the entry " + last_;
  }

 public:

 private:
  Reader() : archive_(archive_read_new()) {}
  std::unique_ptr<archive, ReadDeleter> archive_;
  FileFeed feed_;
  std::string last_;  // the name of the entry read last
};

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Adds `more` to `total`, failing past `limit`.
Result<void> add_bytes(std::uint64_t& total, std::uint64_t more, std::uint64_t limit) {
  if (more > limit || total > limit - more) return fail("the archive unpacks to more than " + size_text(limit));
  total += more;
  return {};
}

Result<void> fits(const fs::path& path, const std::string& name, const PathRoom& room) {
  if (path.native().size() > room.path) return fail("the archive entry " + name + " has a longer path than this system allows");
  for (const auto& c : path)
    if (c.native().size() > room.name) return fail("the archive entry " + name + " has a longer name than this system allows");
  return {};
}

// Paths as a tree of their components: each node holds only its own name (as its key in the
// node above), so the tree takes memory in proportion to the paths' bytes however deep they go,
// and finding a path takes a step per component.
template <class Value>
struct NameTree {
  std::map<std::string, std::unique_ptr<NameTree>, std::less<>> below;
  Value value{};

  // The node named `name` below this one, made when missing (and then counted in `made`).
  NameTree& child(std::string_view name, std::uint64_t& made) {
    auto found = below.find(name);
    if (found == below.end()) {
      found = below.emplace(std::string(name), std::make_unique<NameTree>()).first;
      ++made;
    }
    return *found->second;
  }

  const NameTree* find(std::string_view name) const {
    auto found = below.find(name);
    return found == below.end() ? nullptr : found->second.get();
  }
};

// The links an archive made (symbolic links, and hard links to them) with their targets.
class LinkTree {
 public:
  void add(const fs::path& path, std::string target) {
    Node* node = &root_;
    std::uint64_t made = 0;
    for (const auto& c : path) node = &node->child(c.native(), made);
    node->value = std::move(target);
  }

  // The target of the link at `path`; none when no link is there.
  const std::string* target(const fs::path& path) const {
    const Node* node = &root_;
    for (const auto& c : path)
      if (!(node = node->find(c.native()))) return nullptr;
    return node->value ? &*node->value : nullptr;
  }

  // Whether one of the folders that lead to `path` is a link.
  bool above(const fs::path& path) const {
    const Node* node = &root_;
    for (auto c = path.begin(); c != path.end() && std::next(c) != path.end(); ++c) {
      if (!(node = node->find(c->native()))) return false;
      if (node->value) return true;
    }
    return false;
  }

 private:
  using Node = NameTree<std::optional<std::string>>;
  Node root_;
};

// The rules every entry must pass, the same when measuring and when unpacking, so that an
// archive measure_archive took never fails them half unpacked.
class EntryRules {
 public:
  explicit EntryRules(const PathRoom& room) : room_(room) {}

  // The entry's path inside the folder; none for the archive's own root ("./").
  Result<std::optional<fs::path>> admit(archive_entry* entry) {
    const std::string name = archive_entry_pathname(entry);
    auto path = contained_entry_path(name);
    if (!path) return fail("the archive entry " + name + " would leave the update folder");
    if (path->empty()) return std::optional<fs::path>{};
    TRY(fits(*path, name, room_));
    TRY(check_kind(entry, *path, name));
    // Nothing is unpacked through a link the archive made.
    if (links_.above(*path)) return fail("the archive entry " + path->generic_string() + " goes through a link");
    if (auto target = link_target(entry)) links_.add(*path, std::move(*target));
    return path;
  }

 private:
  // The target of a symbolic link, or of the one a hard link links to; none for other entries.
  std::optional<std::string> link_target(archive_entry* entry) const {
    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string* linked = links_.target(*contained_entry_path(hard));
      if (!linked) return std::nullopt;
      return *linked;
    }
    if (archive_entry_filetype(entry) != AE_IFLNK) return std::nullopt;
    return std::string(archive_entry_symlink(entry));
  }

  Result<void> check_kind(archive_entry* entry, const fs::path& path, const std::string& name) const {
    const auto type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = contained_entry_path(hard);
      if (!target || target->empty()) return fail("the hard link " + name + " points outside the update folder");
      TRY(fits(*target, name, room_));
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        return fail("the archive is damaged at the entry " + name + ": a hard link that carries data");
      // A hard link to a symbolic link is that link again, read from where the hard link stands.
      if (const std::string* linked = links_.target(*target); linked && !link_stays_inside(path, *linked))
        return fail("the symbolic link " + name + " points outside the update folder");
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(path, target))
        return fail("the symbolic link " + name + " points outside the update folder");
      if (std::string_view(target).size() > room_.path)
        return fail("the symbolic link " + name + " has a longer target than this system allows");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the archive entry " + name + " is not a file, folder or link");
    }
    return {};
  }

  PathRoom room_;
  LinkTree links_;
};

// The data of the current entry, counted and dropped.
Result<std::uint64_t> count_data(const Reader& reader, std::uint64_t limit) {
  std::uint64_t total = 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc;
  while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) TRY(add_bytes(total, size, limit));
  if (rc != ARCHIVE_EOF) return fail(reader.data_damage());
  return total;
}

std::string unpack_failure(const std::string& name, int code) { return "cannot unpack " + name + ": " + system_text(code); }

enum class Create { Missing, Nothing };

// Tells the seams about a call that opens or makes a folder, just before it is made.
void announce_folder_call(const UnpackSeams& seams) {
  if (seams.folder_call) seams.folder_call();
}

// The folder at `path` below `root`, reached one component at a time and never through a
// symbolic link.
Result<UniqueFd> open_folder(int root, const fs::path& path, const std::string& name, const UnpackSeams& seams) {
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return fail(unpack_failure(name, errno));
  for (const auto& c : path) {
    announce_folder_call(seams);
    at = UniqueFd(::openat(at.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) return fail(unpack_failure(name, errno));
  }
  return at;
}

// The folder an unpack works in, moved from one to the next by the shortest way: up through ".."
// (checked to be the folder it came down from) and down a component at a time, never through a
// symbolic link. One folder is open at a time however deep it lies, and entries one after the
// other in a folder, or near it, cost a step or two rather than a walk from the top.
class FolderCursor {
 public:
  FolderCursor(int root, const UnpackSeams& seams) : root_(root), seams_(seams) {
    struct stat info {};
    if (::fstat(root, &info) == 0) ids_.push_back(identity(info));
  }

  // The folder at `path` ("/" between components; empty for the top), its missing folders made
  // (private until the unpack ends) when asked to; the descriptor is lent until the cursor moves.
  Result<int> move_to(std::string_view path, Create create, const std::string& name) {
    const auto parts = components(path);
    std::size_t common = 0;
    while (common < parts.size() && common < path_.size() && parts[common] == path_[common]) ++common;
    while (path_.size() > common) (void)TRY(leave(name));
    for (std::size_t i = common; i < parts.size(); ++i) TRY(descend(parts[i], create, name));
    return current();
  }

  // Down into the folder `component` of the one it is in, which must be there.
  Result<void> enter(std::string_view component, const std::string& name) { return descend(component, Create::Nothing, name); }

  // The components of the folder it is in, below the top.
  const std::vector<std::string>& path() const { return path_; }

  // Up to the folder above, handing over the one left.
  Result<UniqueFd> leave(const std::string& name) {
    announce_folder_call(seams_);
    UniqueFd up(::openat(current(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!up.valid() || ::fstat(up.get(), &info) != 0) return fail(unpack_failure(name, errno));
    if (ids_.size() != path_.size() + 1 || identity(info) != ids_[ids_.size() - 2]) return fail(unpack_failure(name, ESTALE));
    path_.pop_back();
    ids_.pop_back();
    UniqueFd left = std::exchange(at_, path_.empty() ? UniqueFd() : std::move(up));
    return left;
  }

 private:
  using Identity = std::pair<dev_t, ino_t>;
  static Identity identity(const struct stat& info) { return {info.st_dev, info.st_ino}; }
  int current() const { return path_.empty() ? root_ : at_.get(); }

  Result<void> descend(std::string_view component, Create create, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string c(component);
    announce_folder_call(seams_);
    UniqueFd next(::openat(current(), c.c_str(), kFlags));
    if (!next.valid() && errno == ENOENT && create == Create::Missing) {
      announce_folder_call(seams_);
      if (::mkdirat(current(), c.c_str(), 0700) != 0 && errno != EEXIST) return fail(unpack_failure(name, errno));
      announce_folder_call(seams_);
      next = UniqueFd(::openat(current(), c.c_str(), kFlags));
    }
    struct stat info {};
    if (!next.valid() || ::fstat(next.get(), &info) != 0) return fail(unpack_failure(name, errno));
    path_.push_back(c);
    ids_.push_back(identity(info));
    at_ = std::move(next);
    return {};
  }

  int root_;
  const UnpackSeams& seams_;
  UniqueFd at_;                     // the folder at `path_`, below the top
  std::vector<std::string> path_;  // its components
  std::vector<Identity> ids_;       // the top's and each folder's on the way
};

// Makes room for a new entry named `leaf`: what an earlier entry put there goes, unless it is
// a folder.
Result<void> clear_place(int folder, const fs::path& leaf, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(unpack_failure(name, errno));
  }
  if (S_ISDIR(info.st_mode)) return fail(unpack_failure(name, EISDIR));
  if (::unlinkat(folder, leaf.c_str(), 0) != 0) return fail(unpack_failure(name, errno));
  return {};
}

// The access and modification times an entry carries; the ones it lacks stay as they are.
std::array<timespec, 2> times_of(archive_entry* entry) {
  std::array<timespec, 2> t{timespec{0, UTIME_OMIT}, timespec{0, UTIME_OMIT}};
  if (archive_entry_mtime_is_set(entry)) t[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  t[0] = archive_entry_atime_is_set(entry) ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)} : t[1];
  return t;
}

Result<void> write_at(int fd, const void* block, std::size_t size, la_int64_t offset, const std::string& name) {
  const char* bytes = static_cast<const char*>(block);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(unpack_failure(name, n < 0 ? errno : ENOSPC));
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// The permission bits an unpacked entry keeps: no set-user-id, set-group-id or sticky bit, and
// no one but the owner may write, whatever the archive says.
constexpr mode_t kKeptPermissions = 0755;

mode_t kept_permissions(archive_entry* entry) { return static_cast<mode_t>(archive_entry_perm(entry)) & kKeptPermissions; }

// What a folder gets once everything in it is unpacked.
struct FolderFinish {
  mode_t mode = 0755;  // a folder the archive names only as a parent
  std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{0, UTIME_OMIT}};
};

// Whether the entry makes a folder (a hard link never does, whatever type it carries).
bool makes_folder(archive_entry* entry) {
  return archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFDIR;
}

// Counts what an unpack makes: each entry but a folder, and each folder once, whether the
// archive names it, its paths imply it, or both. An archive of a few entries with deep paths
// still makes a folder for every component, and those folders take the volume's room and the
// time to make and to remove them as files do.
class EntryCount {
 public:
  using Folder = NameTree<FolderFinish>;

  explicit EntryCount(std::uint64_t limit) : limit_(limit) {}

  // Counts the entry at `path` with the folders that lead to it; the folder the entry makes,
  // or null when it makes none. Fails once the count passes the limit.
  Result<Folder*> add(const fs::path& path, bool folder) {
    std::uint64_t made = folder ? 0 : 1;
    Folder* at = &top_;
    auto end = path.end();
    if (!folder) --end;
    for (auto c = path.begin(); c != end; ++c) at = &at->child(c->native(), made);
    if (made > limit_ - total_) return fail("the archive holds more than " + std::to_string(limit_) + " entries");
    total_ += made;
    return folder ? at : nullptr;
  }

  std::uint64_t total() const { return total_; }
  Folder& top() { return top_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  Folder top_;  // the folder unpacked into
};

// Writes entries below the folder open at `root`, by descriptor only.
class Unpacker {
 public:
  Unpacker(const Reader& reader, int root, const ArchiveSize& limit, const UnpackSeams& seams)
      : reader_(reader), root_(root), limit_(limit), seams_(seams), count_(limit.entries), cursor_(root, seams) {}

  Result<void> entry(archive_entry* entry, const fs::path& path) {
    Folder* made = TRY(count_.add(path, makes_folder(entry)));
    const std::string name = path.generic_string();
    if (made) return folder(entry, *made, name);
    if (archive_entry_hardlink(entry) != nullptr) return hard_link(entry, path, name);
    switch (archive_entry_filetype(entry)) {
      case AE_IFLNK: return symbolic_link(entry, path, name);
      default: return file(entry, path, name);
    }
  }

  // Folders get their final permissions once nothing more goes into them, the deepest first,
  // and then are flushed to the device, as every file was. The walk goes down into each folder
  // and back up once, starting from the folder the unpack ended in, so it takes a step or two
  // per folder; a folder's path is kept only for the one it is in.
  Result<void> finish() {
    if (count_.total() == 0) return fail("the archive is empty");
    std::string shown;  // the path of the folder the walk is in
    std::vector<Step> walk{{&count_.top(), count_.top().below.begin(), nullptr, 0}};
    for (const auto& c : cursor_.path()) {
      auto found = walk.back().folder->below.find(c);
      if (found == walk.back().folder->below.end()) break;  // the cursor goes only where entries are
      Folder* below = found->second.get();
      walk.back().skip = below;
      shown += (shown.empty() ? "" : "/") + c;
      walk.push_back({below, below->below.begin(), nullptr, shown.size()});
    }
    while (cursor_.path().size() >= walk.size()) (void)TRY(cursor_.leave(shown));
    while (true) {
      Step& step = walk.back();
      if (step.next != step.folder->below.end()) {
        const auto& [component, below] = *step.next++;
        if (below.get() == step.skip) continue;
        shown += (shown.empty() ? "" : "/") + component;
        TRY(cursor_.enter(component, shown));
        walk.push_back({below.get(), below->below.begin(), nullptr, shown.size()});
        continue;
      }
      if (walk.size() == 1) break;
      auto fd = TRY(cursor_.leave(shown));  // while it may still be searched
      const FolderFinish& finish = step.folder->value;
      if (::fchmod(fd.get(), finish.mode) != 0 || ::futimens(fd.get(), finish.times.data()) != 0 || ::fsync(fd.get()) != 0)
        return fail("cannot flush " + shown + ": " + system_text(errno));
      walk.pop_back();
      shown.resize(walk.back().shown);
    }
    if (::fsync(root_) != 0) return fail("cannot flush the update folder: " + system_text(errno));
    return {};
  }

 private:
  using Folder = EntryCount::Folder;

  // A folder on the finish's way down: what is left below it, and the length of its path.
  struct Step {
    Folder* folder;
    decltype(Folder::below)::iterator next;
    const Folder* skip;  // the folder below it that the walk started in, finished on the way up
    std::size_t shown;
  };

  static std::string_view folder_of(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
  }

  Result<void> folder(archive_entry* entry, Folder& made, const std::string& name) {
    (void)TRY(cursor_.move_to(name, Create::Missing, name));
    made.value = FolderFinish{kept_permissions(entry), times_of(entry)};
    return {};
  }

  Result<void> file(archive_entry* entry, const fs::path& path, const std::string& name) {
    const int parent = TRY(cursor_.move_to(folder_of(name), Create::Missing, name));
    TRY(clear_place(parent, path.filename(), name));
    UniqueFd fd(::openat(parent, path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(unpack_failure(name, errno));
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    la_int64_t end = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(reader_.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (size > limit_.bytes - written_) return fail("the archive unpacks to more than it declares");
      written_ += size;
      TRY(write_at(fd.get(), block, size, offset, name));
      end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
    }
    if (rc != ARCHIVE_EOF) return fail(reader_.data_damage());
    // A sparse file's last hole is in no block.
    if (declared > end && ::ftruncate(fd.get(), declared) != 0) return fail(unpack_failure(name, errno));
    return settle(fd.get(), entry, name, declared);
  }

  // The file read back for its full length, given its permissions and times, and flushed.
  Result<void> settle(int fd, archive_entry* entry, const std::string& name, la_int64_t declared) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail("cannot read back " + name + ": " + OsError::last().to_string());
    if (declared >= 0 && info.st_size != declared)
      return fail("cannot unpack " + name + ": " + std::to_string(info.st_size) + " of " + std::to_string(declared) +
                  " bytes arrived");
    auto times = times_of(entry);
    if (::fchmod(fd, kept_permissions(entry)) != 0 || ::futimens(fd, times.data()) != 0 || ::fsync(fd) != 0)
      return fail(unpack_failure(name, errno));
    return {};
  }

  Result<void> symbolic_link(archive_entry* entry, const fs::path& path, const std::string& name) {
    const int parent = TRY(cursor_.move_to(folder_of(name), Create::Missing, name));
    TRY(clear_place(parent, path.filename(), name));
    if (::symlinkat(archive_entry_symlink(entry), parent, path.filename().c_str()) != 0)
      return fail(unpack_failure(name, errno));
    auto times = times_of(entry);
    (void)::utimensat(parent, path.filename().c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    return {};
  }

  Result<void> hard_link(archive_entry* entry, const fs::path& path, const std::string& name) {
    const fs::path target = *contained_entry_path(archive_entry_hardlink(entry));
    auto from = TRY(open_folder(root_, target.parent_path(), name, seams_));
    const int parent = TRY(cursor_.move_to(folder_of(name), Create::Missing, name));
    TRY(clear_place(parent, path.filename(), name));
    if (::linkat(from.get(), target.filename().c_str(), parent, path.filename().c_str(), 0) != 0)
      return fail(unpack_failure(name, errno));
    return {};
  }

  const Reader& reader_;
  int root_;
  ArchiveSize limit_;
  std::uint64_t written_ = 0;
  const UnpackSeams& seams_;
  EntryCount count_;
  FolderCursor cursor_;
};

}  // namespace

PathRoom PathRoom::below(const fs::path& folder) {
  PathRoom room;
  long path_max = ::pathconf(folder.c_str(), _PC_PATH_MAX);
  long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t whole = path_max > 0 ? static_cast<std::size_t>(path_max) : PATH_MAX;
  if (name_max > 0) room.name = static_cast<std::size_t>(name_max);
  // The folder, a "/" and the entry's path, ended by a NUL.
  const std::size_t taken = folder.native().size() + 2;
  room.path = whole > taken ? whole - taken : 0;
  return room;
}

std::optional<fs::path> contained_entry_path(std::string_view entry_path) {
  if (entry_path.empty() || entry_path.front() == '/') return std::nullopt;
  std::string path;
  for (auto c : components(entry_path)) {
    if (c == "..") return std::nullopt;  // even one that would climb back in: ours have none
    if (!path.empty()) path += '/';
    path += c;
  }
  return fs::path(std::move(path));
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

Result<ArchiveSize> measure_archive(ArchiveSource source, const ArchiveSize& limit, const PathRoom& room) {
  auto reader = TRY(Reader::open(source));
  EntryRules rules(room);
  EntryCount count(limit.entries);
  ArchiveSize total;
  while (archive_entry* entry = TRY(reader->next())) {
    auto path = TRY(rules.admit(entry));
    if (!path) continue;
    (void)TRY(count.add(*path, makes_folder(entry)));
    total.entries = count.total();
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    std::uint64_t size = archive_entry_size_is_set(entry)
                             ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                             : TRY(count_data(*reader, limit.bytes - total.bytes));
    TRY(add_bytes(total.bytes, size, limit.bytes));
  }
  if (total.entries == 0) return fail("the archive is empty");
  return total;
}

Result<void> extract_archive(ArchiveSource source, int folder, const ArchiveSize& limit, const PathRoom& room,
                             const UnpackSeams& seams) {
  auto reader = TRY(Reader::open(source));
  EntryRules rules(room);
  Unpacker unpacker(*reader, folder, limit, seams);
  while (archive_entry* entry = TRY(reader->next())) {
    if (auto path = TRY(rules.admit(entry))) TRY(unpacker.entry(entry, *path));
  }
  return unpacker.finish();
}

Result<void> extract_archive(ArchiveSource source, const fs::path& folder, const ArchiveSize& limit) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail("cannot open the update folder: " + OsError::last().to_string());
  return extract_archive(source, fd.get(), limit, PathRoom::below(folder));
}

}  // namespace platform
