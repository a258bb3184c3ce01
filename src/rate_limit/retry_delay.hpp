#pragma once
// The `retry_after_ms` of a refusal.

#include <cstdint>

namespace orvo {

// `millis` rounded up to a whole millisecond, as an unsigned integer (saturating; a negative or
// NaN value gives 0), and at least 1: a refusal always asks the caller to wait.
std::uint64_t retry_delay_ms(double millis);

}  // namespace orvo
