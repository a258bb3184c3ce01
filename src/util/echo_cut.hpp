#pragma once
// Client text that the server repeats (in a log line or an answer) is kept short, so that a
// huge name cannot make a huge line.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

inline constexpr std::size_t kEchoLimit = 200;  // code points

// The text itself when it holds at most kEchoLimit code points, otherwise its first kEchoLimit
// followed by "…". Never cuts inside a UTF-8 sequence; an invalid byte counts as one.
std::string cut_for_echo(std::string_view text);

}  // namespace orvo
