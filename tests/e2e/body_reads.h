// What the program reads of the request bodies that WebKit hands the private scheme, counted
// per request address. A test executable that links body_reads.cpp stands in for the two calls
// the scheme makes to take and read a body (the program's own calls resolve to the
// executable's definitions first), passes each on to WebKit's and GIO's own, and counts.
//
//   std::size_t before = e2e::body_bytes_read("kavra://localhost/ipc/probe");
#pragma once

#include <cstddef>
#include <string>

namespace e2e {

// The bytes read so far from the bodies of requests to exactly this address.
std::size_t body_bytes_read(const std::string& uri);

}  // namespace e2e
