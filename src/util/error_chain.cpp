/*
 * Flattens nested exceptions into a list of messages, joins such lists into one line, and adds
 * context to a failure in flight. The context added by rethrow_with_context is what the recursive
 * walk later unwraps, one level per call.
 */
#include "util/error_chain.hpp"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace orvo {

namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    // Returns quietly when nothing is nested, which ends the recursion; otherwise the inner
    // exception arrives in a handler below.
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    collect(nested, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> chain;
  collect(e, chain);
  return chain;
}

std::vector<std::string> error_chain(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return error_chain(caught);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string join_chain(const std::vector<std::string>& chain, std::string_view separator) {
  std::string text;
  for (const auto& message : chain) {
    // The test is on the text so far, so empty messages at the front bring no separator.
    if (!text.empty()) text += separator;
    text += message;
  }
  return text;
}

void rethrow_with_context(std::string context) {
  std::throw_with_nested(std::runtime_error(std::move(context)));
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, errnum);
}

}  // namespace orvo
