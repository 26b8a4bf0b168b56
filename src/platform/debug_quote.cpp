#include "platform/debug_quote.h"

#include "platform/json_reader.h"

namespace platform {

// The JSON reader shows rejected texts the same way; one rule for the whole program.
std::string debug_quote(std::string_view text) { return json::debug_quoted(text); }

}  // namespace platform
