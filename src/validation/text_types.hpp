#pragma once
// The checked text types of input records. A value of one of these types has passed its
// type's rule; checking fails with "field `{label}`: {message}".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The most characters a display name may have.
constexpr std::size_t kNameMaxChars = 100;

enum class TextKind : std::uint8_t {
  Name,             // trimmed; 1..100 characters
  Title,            // trimmed; 1..200 characters
  Description,      // unchanged; up to 1000 characters
  MessageContent,   // unchanged; not blank; up to 40000 characters
  DocumentContent,  // unchanged; up to 500000 characters
  Email,            // unchanged; ≤ 254 bytes; an address whose domain has a dot
};

// Checks `value` and normalises it in place; returns the failure text, if any.
std::optional<std::string> check_text(TextKind kind, std::string& value);

template <TextKind K>
struct Text {
  static constexpr TextKind kind = K;
  std::string value;
};

using Name = Text<TextKind::Name>;
using Title = Text<TextKind::Title>;
using Description = Text<TextKind::Description>;
using MessageContent = Text<TextKind::MessageContent>;
using DocumentContent = Text<TextKind::DocumentContent>;
using Email = Text<TextKind::Email>;

// A document share role: exactly "viewer" or "editor".
enum class Role : std::uint8_t { Viewer, Editor };

std::optional<Role> parse_role(std::string_view text);
std::string_view role_name(Role role);
// "field `role`: must be \"viewer\" or \"editor\", got \"...\"" with the value escaped.
std::string role_error(std::string_view given);

// Checks message content on its own, as reading it inside a record would; throws
// RpcError::validation with the record failure form.
MessageContent validate_message_content(std::string content);

// Attachment sizes from 1 byte to 25 MiB inclusive; throws RpcError::validation otherwise.
void validate_attachment_size(std::uint64_t size);

}  // namespace orvo
