/*
 * Turns a computed delay into a whole number of milliseconds: 749.2 becomes 750, and 0 becomes 1.
 */
#include "rate_limit/retry_delay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvo {

std::uint64_t retry_delay_ms(double millis) {
  const double delay = std::ceil(millis);
  std::uint64_t whole;
  if (!(delay > 0.0)) {
    // The negated test above also catches NaN, which must not reach the cast.
    whole = 0;
  } else if (delay >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else {
    whole = static_cast<std::uint64_t>(delay);
  }
  return std::max<std::uint64_t>(whole, 1);
}

}  // namespace orvo
