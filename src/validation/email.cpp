/*
 * Splits an address into its local part and domain, or returns the reason for the first failure
 * met. parse_email first fixes the position of the '@', by walking a quoted local part or by
 * searching an unquoted one, and only then looks at the domain. Both unquoted forms share one
 * dot-atom check, which gets the name of the part for its message. The returned parts are views
 * into the caller's text, so that text must outlive them.
 */
#include "validation/email.hpp"

#include <cstring>

namespace orvo {

namespace {

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;  // UTF-8 of an internationalised address
  // strchr also finds the terminating NUL, so without the first test a zero byte would pass.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_qtext(unsigned char c) {
  return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || c >= 0x80 || c == ' ' ||
         c == '\t';
}

bool is_dtext(unsigned char c) {
  return (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
}

// A dot-atom: atoms of atext joined by single dots. Returns a reason or empty.
std::string check_dot_atom(std::string_view text, std::string_view part) {
  // front() and back() need a non-empty text; both callers refuse an empty part first.
  if (text.front() == '.') return std::string(part) + " must not start with '.'";
  if (text.back() == '.') return std::string(part) + " must not end with '.'";
  if (text.find("..") != std::string_view::npos) {
    return std::string(part) + " must not contain consecutive dots";
  }
  for (const char c : text) {
    if (c != '.' && !is_atext(static_cast<unsigned char>(c))) {
      return "invalid character '" + std::string(1, c) + "' in " + std::string(part);
    }
  }
  return {};
}

EmailParse fail(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

}  // namespace

EmailParse parse_email(std::string_view text) {
  if (text.empty()) return fail("address is empty");
  std::size_t at;
  if (text.front() == '"') {
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\\') {
        // Steps onto the escaped character so that an escaped quote does not end the loop: in
        // "a\"b" the quote at index 3 is skipped and the scan stops at index 5.
        if (++i >= text.size()) return fail("unterminated quoted local part");
        const auto escaped = static_cast<unsigned char>(text[i]);
        if (escaped < 0x20 && escaped != '\t') return fail("invalid escape in quoted local part");
        continue;
      }
      if (!is_qtext(c)) return fail("invalid character in quoted local part");
    }
    if (i >= text.size()) return fail("unterminated quoted local part");
    at = i + 1;
    if (at >= text.size() || text[at] != '@') return fail("missing '@' after quoted local part");
  } else {
    // The first '@' splits, so x@y@z leaves y@z as the domain, which is then refused for its '@'.
    at = text.find('@');
    if (at == std::string_view::npos) return fail("missing '@' separator");
    if (at == 0) return fail("local part is empty");
    if (auto reason = check_dot_atom(text.substr(0, at), "local part"); !reason.empty()) {
      return fail(std::move(reason));
    }
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty()) return fail("domain is empty");
  if (domain.front() == '[') {
    if (domain.back() != ']' || domain.size() < 2) return fail("unterminated domain literal");
    for (const char c : domain.substr(1, domain.size() - 2)) {
      if (!is_dtext(static_cast<unsigned char>(c)))
        return fail("invalid character in domain literal");
    }
  } else if (auto reason = check_dot_atom(domain, "domain"); !reason.empty()) {
    return fail(std::move(reason));
  }
  return {EmailParts{local, domain}, {}};
}

}  // namespace orvo
