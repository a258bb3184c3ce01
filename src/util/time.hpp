#pragma once
// Text times are UTC "%Y-%m-%d %H:%M:%S", so they sort and compare as strings.

#include <cstdint>
#include <string>

namespace orvo {

std::string utc_now_text();
std::string utc_text(std::int64_t unix_seconds);
std::int64_t unix_now();

}  // namespace orvo
