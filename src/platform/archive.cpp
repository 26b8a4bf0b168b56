#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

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

Result<archive*> open_reader(std::unique_ptr<archive, ReadDeleter>& reader, std::string_view bytes) {
  reader.reset(archive_read_new());
  if (!reader) return fail("out of memory");
  archive* a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_zip(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_zstd(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(reason(a, "not an archive"));
  return a;
}

// Checks one entry and points its paths into `root`.
Result<bool> place_entry(archive_entry* entry, const std::filesystem::path& root) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  auto path = contained_entry_path(name);
  if (!path) return fail("the archive entry " + name + " would leave the update folder");
  if (path->empty()) return false;  // the archive's own root, "./"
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
  return true;
}

}  // namespace

std::optional<std::filesystem::path> contained_entry_path(std::string_view entry_path) {
  if (entry_path.empty() || entry_path.front() == '/') return std::nullopt;
  std::filesystem::path path;
  for (auto c : components(entry_path)) {
    if (c == "..") return std::nullopt;  // even one that would climb back in: ours have none
    path /= c;
  }
  return path;
}

bool link_stays_inside(const std::filesystem::path& link_path, std::string_view target) {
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

Result<void> extract_archive(std::string_view bytes, const std::filesystem::path& folder) {
  std::error_code ec;
  // Without symbolic links in the folder's own path, libarchive's link check covers it all.
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return fail("cannot open the update folder: " + ec.message());
  std::unique_ptr<archive, ReadDeleter> reader;
  archive* in = TRY(open_reader(reader, bytes));
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!writer) return fail("out of memory");
  archive* out = writer.get();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* entry = nullptr;
  std::size_t entries = 0;
  while (true) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(reason(in, "the archive is damaged"));
    if (!TRY(place_entry(entry, root))) continue;
    if (archive_write_header(out, entry) < ARCHIVE_WARN) return fail(reason(out, "cannot unpack"));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return fail(reason(out, "cannot unpack"));
    }
    if (rc != ARCHIVE_EOF) return fail(reason(in, "the archive is damaged"));
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return fail(reason(out, "cannot unpack"));
    ++entries;
  }
  if (archive_write_close(out) < ARCHIVE_WARN) return fail(reason(out, "cannot unpack"));
  if (entries == 0) return fail("the archive is empty");
  return {};
}

}  // namespace platform
