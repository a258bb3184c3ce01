#pragma once
// Exceptions with context: an outer message wrapping the failure that caused it.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Messages of `e` and of every exception nested in it, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(const std::exception_ptr& e);

// "outer: cause: cause ..."
std::string join_chain(const std::vector<std::string>& chain, std::string_view separator = ": ");

// Throws `context` with the exception currently being handled nested inside.
// Only valid inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// The operating system's text for `errnum` in the form "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace orvo
