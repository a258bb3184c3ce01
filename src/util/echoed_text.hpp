#pragma once
// Client text shown back in a log line or an answer (a method name, a header, an id, a file
// name): bounded, so that a client cannot make either as large as its request.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

inline constexpr std::size_t kEchoedCodePoints = 200;

// The first 200 code points of `text` (an invalid byte counts as one), or all of it.
std::string_view echoed_prefix(std::string_view text);

// `text` when it has at most 200 code points (an invalid byte counts as one); otherwise its
// first 200, never cut inside a UTF-8 sequence, followed by "…".
std::string echoed(std::string_view text);

}  // namespace orvo
