/*
 * Classes a method name by two exact matches first, then by its last dotted segment.
 */
#include "rate_limit/rate_class.hpp"

#include <algorithm>
#include <array>

namespace orvo {

namespace {

constexpr std::array<std::string_view, 19> kReadVerbs{
    "get",      "list",      "info",        "find",          "play",           "logs",    "stats",
    "search",   "health",    "schema",      "resolve",       "members",        "metrics", "openrpc",
    "discover", "available", "member_list", "unread_counts", "available_users"};

}  // namespace

RateClass classify_method(std::string_view method) {
  if (method == "typing.relay") return RateClass::Typing;
  if (method == "message.send") return RateClass::Send;
  // `a.b.list` yields `list` and so Read; a name with no dot is its own verb, so `health` is Read
  // too, while `<missing>` falls through to Write.
  const auto dot = method.rfind('.');
  const std::string_view verb = dot == std::string_view::npos ? method : method.substr(dot + 1);
  return std::find(kReadVerbs.begin(), kReadVerbs.end(), verb) != kReadVerbs.end()
             ? RateClass::Read
             : RateClass::Write;
}

}  // namespace orvo
