// What the program reads of the request bodies that WebKit hands the private scheme, counted
// per request address, and of the script messages that it turns into JSON. A test executable
// that links body_reads.cpp stands in for the calls the program makes to take and read a body
// and to write a message as JSON (the program's own calls resolve to the executable's
// definitions first), passes each on to WebKit's, GIO's or JavaScriptCore's own, and counts.
//
//   std::size_t before = e2e::body_bytes_read("kavra://localhost/ipc/probe");
#pragma once

#include <cstddef>
#include <string>

namespace e2e {

// The bytes read so far from the bodies of requests to exactly this address.
std::size_t body_bytes_read(const std::string& uri);
// The bytes of JSON written so far from script values (the script-message road's messages).
std::size_t message_json_bytes();

}  // namespace e2e
