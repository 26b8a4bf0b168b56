#include "platform/debug_quote.h"

#include "platform/json_reader.h"

namespace platform {

// One quoting rule for the whole program: the JSON reader shows rejected texts the same way.
std::string debug_quote(std::string_view text) { return json::debug_quoted(text); }

}  // namespace platform
