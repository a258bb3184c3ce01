#include "identity/sign_in_name.hpp"

#include <algorithm>
#include <string>

#include "validation/email.hpp"
#include "validation/text_types.hpp"

namespace orvo {

namespace {

bool is_blank_or_control(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

}  // namespace

bool is_sign_in_name(std::string_view name) {
  if (name.find('@') != std::string_view::npos) {
    return name.size() <= kSignInAddressMaxBytes && parse_email(name).parts.has_value();
  }
  // The header carries printable ASCII only, so the bytes tell white space and control apart.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return is_blank_or_control(static_cast<unsigned char>(c)); })) {
    return false;
  }
  std::string checked(name);
  return !check_text(TextKind::Name, checked).has_value();
}

}  // namespace orvo
