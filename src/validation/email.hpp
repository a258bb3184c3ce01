#pragma once
// A small parser for e-mail addresses in the addr-spec syntax: a local part (dot-atom or
// quoted string), "@", and a domain (dot-atom or domain literal). Non-ASCII UTF-8 is allowed
// where atoms and quoted text are (internationalised addresses).

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct EmailParts {
  std::string_view local;
  std::string_view domain;  // a domain literal keeps its brackets
};

// The parts, or the reason the text is not an address.
struct EmailParse {
  std::optional<EmailParts> parts;
  std::string reason;
};

EmailParse parse_email(std::string_view text);

}  // namespace orvo
