// OsError: a failed system call's error number, shown the way every error text of the program
// ends when the operating system said no: "{description} (os error {number})", for example
// "No such file or directory (os error 2)". The page looks for "No such file" or "os error 2"
// to tell a missing file, so the wording is the C library's own description.
//
//   if (::mkdir(path, 0777) != 0) return platform::fail(platform::OsError::last());
//   std::string text = error.to_string();
#pragma once

#include <cerrno>
#include <string>

namespace platform {

struct OsError {
  int code = 0;

  // The error number the last failed call left in errno.
  static OsError last() { return OsError{errno}; }

  std::string to_string() const;
  bool operator==(const OsError&) const = default;
};

// The C library's description of an error number ("Permission denied").
std::string describe_errno(int code);

}  // namespace platform
