#pragma once
// A JSON-RPC request body parsed in one pass that also yields its outline: enough to tell a
// cheap built-in call from the rest before the call is answered.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo {

struct CallOutline {
  std::optional<std::string> method;  // the top-level "method", when it is a string
  // `params` is an object whose "caller_id" is a non-negative integer (no fraction or exponent).
  bool names_caller = false;
  std::size_t depth = 0;  // of the deepest nesting: 1 for an object without containers in it
};

// Deeper documents are refused before they are built: serialising or copying them recurses.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct ParsedBody {
  std::optional<nlohmann::json> document;  // nothing when the body is refused
  // The body (valid or not) opens more than kMaxJsonDepth containers at once, strings aside.
  bool too_deep = false;
  std::string parse_error;  // the parser's message, when the body is not JSON
  // When the document is one object. Of duplicate members the last one counts.
  std::optional<CallOutline> outline;
};

ParsedBody parse_call_body(std::string_view body);

}  // namespace orvo
