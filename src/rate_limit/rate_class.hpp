#pragma once
// The budgets a call spends from, and the rule that names one for a method by its verb.

#include <string_view>

namespace orvo {

enum class RateClass { Read, Write, Send, Typing };

// typing.relay → Typing; message.send → Send (write and send buckets); a name whose last
// dotted segment is a read verb → Read; anything else → Write. The method table names each of
// its methods' classes itself; this rule classes the names it does not hold.
RateClass classify_method(std::string_view method);

}  // namespace orvo
