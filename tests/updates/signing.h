// What the update tests sign and ship: a minisign key pair made by the real `minisign` for the
// test, signatures made by it, and archives written with libarchive.
//
//   SigningKey key;                                   // minisign -G in a fresh folder
//   std::string sig = key.sign(bytes, "version:0.14.0");   // the .minisig file's text
//   std::string tgz = make_archive({{"Kavra Editor.app/Contents/MacOS/app", "#!/bin/sh\n", 0755}});
//   std::string bomb = make_archive({{.path = "A.app/big", .zeros = std::uint64_t{1} << 30}});
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/child_process.h"
#include "platform/temp_dir.h"
#include "platform/whole_file.h"

namespace update_test {

inline std::string read_text(const std::filesystem::path& p) {
  auto bytes = platform::read_whole_file(p);
  if (!bytes) throw std::runtime_error("cannot read " + p.string());
  return std::string(bytes->begin(), bytes->end());
}

inline void run(const std::vector<std::string>& args) {
  auto child = platform::Child::spawn("/usr/bin/minisign", args);
  if (!child) throw std::runtime_error("cannot start minisign");
  auto out = child->wait_with_output();
  if (!out || !out->status.success())
    throw std::runtime_error("minisign failed: " + std::string(out ? std::string(out->err.begin(), out->err.end()) : ""));
}

class SigningKey {
 public:
  SigningKey() : dir_(std::move(platform::TempDir::create("kavra-signing-").value())) {
    run({"-G", "-W", "-p", pub().string(), "-s", sec().string()});
  }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  std::string public_file() const { return read_text(pub()); }
  // The configuration's form: Base64 of the public-key file.
  std::string pubkey() const { return platform::base64_encode(public_file()); }

  enum class Form { Prehashed, Legacy };
  std::string sign(std::string_view bytes, const std::string& trusted_comment, Form form = Form::Prehashed) const {
    auto file = dir_.path() / "signed";
    (void)platform::write_whole_file(file, bytes);
    std::vector<std::string> args{"-S", "-s", sec().string(), "-m", file.string(), "-t", trusted_comment};
    if (form == Form::Legacy) args.push_back("-l");
    run(args);
    return read_text(file.string() + ".minisig");
  }

 private:
  platform::TempDir dir_;
};

struct Entry {
  std::string path;
  std::string contents;  // a file's bytes, or a link's target
  int mode = 0644;
  enum class Type { File, Folder, Symlink, Hardlink, Fifo } type = Type::File;
  std::uint64_t zeros = 0;  // a file of this many zero bytes after `contents`, never held whole
};

enum class Format { TarGz, Zip };

// The entries as an archive, in memory: a gzip-compressed tar by default.
inline std::string make_archive(const std::vector<Entry>& entries, Format format = Format::TarGz) {
  std::string out;
  archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  auto append = [](archive*, void* data, const void* bytes, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(a, &out, nullptr, append, nullptr);
  const std::string zeros(1 << 16, '\0');
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size() + e.zeros));
        break;
      case Entry::Type::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.contents.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.contents.c_str());
        break;
      case Entry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.type == Entry::Type::File) {
      archive_write_data(a, e.contents.data(), e.contents.size());
      for (std::uint64_t left = e.zeros; left > 0;) {
        auto n = std::min<std::uint64_t>(left, zeros.size());
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `files` files "<top>/c<i>/d/.../d/f", each at the bottom of a chain of `levels` folders of its
// own below `top`.
inline std::vector<Entry> files_in_chains(const std::string& top, std::size_t files, std::size_t levels) {
  std::string chain;
  for (std::size_t i = 1; i < levels; ++i) chain += "/d";
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < files; ++i) entries.push_back({top + "/c" + std::to_string(i) + chain + "/f", "x"});
  return entries;
}

}  // namespace update_test
