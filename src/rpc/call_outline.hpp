#pragma once
// The outline of a JSON-RPC request body, read without building the document: enough to tell
// a cheap built-in call from the rest before the body is parsed for real.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct CallOutline {
  std::optional<std::string> method;  // the top-level "method", when it is a string
  // `params` is an object whose "caller_id" is a non-negative integer (no fraction or exponent).
  bool names_caller = false;
};

// Nothing when the body is not one valid JSON object, or nests deeper than `max_depth`. Of
// duplicate members the last one counts, as in the parsed document.
std::optional<CallOutline> read_call_outline(std::string_view body, std::size_t max_depth);

}  // namespace orvo
