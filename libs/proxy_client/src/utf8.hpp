#pragma once
// UTF-8 checks for what the proxy sends back. Well-formed means what Unicode calls well-formed:
// no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::proxy::detail {

// Why `text` is not well-formed UTF-8, or nullopt when it is.
std::optional<std::string> utf8_problem(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace orvo::proxy::detail
