#pragma once
// A quick look at a JSON object's text without decoding it: whether the JSON library would
// surely accept it, and where its top-level members lie. It allocates only the member list, so
// that stored records can be checked and passed through as they are instead of being decoded
// and encoded again.

#include <optional>
#include <string_view>
#include <vector>

namespace orvo::json_text {

enum class Kind { Null, Boolean, Number, String, Array, Object };

struct Member {
  std::string_view key;  // as written between its quotes, escapes undecoded
  Kind kind;
  std::string_view value;  // the value's text, quotes included for a string
};

// Nesting deeper than this is left to the JSON library, which keeps the recursive check's
// stack small.
inline constexpr int kMaxDepth = 256;

// The top-level members of `text` in written order, when the text is one JSON object
// (whitespace around it allowed) that the JSON library accepts. nullopt when it is not, and
// also when the check cannot tell cheaply: nesting deeper than kMaxDepth, a byte-order mark,
// a number with a three-digit exponent or a 200-digit integer part (which might overflow a
// double). A caller then decodes the text with the JSON library instead.
std::optional<std::vector<Member>> object_members(std::string_view text);

}  // namespace orvo::json_text
