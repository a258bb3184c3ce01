/*
 * Applies each text kind's rule to a string and words the failure as a `field` message. The record
 * reader's text fields and validate_message_content both go through check_text, which picks the
 * label and limit for the kind and returns the first broken rule as text, or nothing. Helpers here
 * return failures rather than throw; only the two validate functions at the end throw.
 */
#include "validation/text_types.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "util/echoed_text.hpp"
#include "util/unicode.hpp"
#include "validation/email.hpp"
#include "validation/record_reader.hpp"

namespace orvo {

namespace {

constexpr std::uint64_t kMaxAttachmentBytes = 25ULL * 1048576;

std::string field_error(std::string_view label, std::string_view message) {
  return fmt::format("field `{}`: {}", label, message);
}

// The limit counts graphemes, not bytes, so a two-byte "é" uses up one character. Exactly `limit`
// passes.
std::optional<std::string> check_length(std::string_view label, std::string_view counted,
                                        std::size_t limit) {
  const std::size_t count = grapheme_count(counted);
  if (count <= limit) return std::nullopt;
  return field_error(label, fmt::format("must be ≤ {} characters ({} given)", limit, count));
}

// Writes the trimmed text back before checking, so the caller's string is changed even on failure,
// and outer white space never counts towards the limit.
std::optional<std::string> check_trimmed(std::string_view label, std::string& value,
                                         std::size_t limit) {
  value = std::string(trim_white_space(value));
  if (value.empty()) return field_error(label, "must not be empty");
  return check_length(label, value, limit);
}

std::optional<std::string> check_email(std::string_view value) {
  // Email is limited in bytes, unlike the other kinds: 254 passes, 255 fails before any parsing.
  if (value.size() >= 255) return field_error("email", "must be ≤ 254 bytes");
  const EmailParse parsed = parse_email(value);
  if (!parsed.parts) return field_error("email", parsed.reason);
  if (parsed.parts->domain.find('.') == std::string_view::npos) {
    return field_error("email", "domain must contain at least one '.'");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_text(TextKind kind, std::string& value) {
  switch (kind) {
    case TextKind::Name:
      return check_trimmed("name", value, kNameMaxChars);
    case TextKind::Title:
      return check_trimmed("title", value, 200);
    case TextKind::Description:
      return check_length("description", value, 1000);
    case TextKind::MessageContent:
      // Trimming serves only the blank test; the content keeps its outer white space, which counts
      // towards the limit.
      if (trim_white_space(value).empty()) {
        return field_error("content", "must not be empty or whitespace-only");
      }
      return check_length("content", value, 40000);
    case TextKind::DocumentContent:
      return check_length("content", value, 500000);
    case TextKind::Email:
      return check_email(value);
  }
  // Reached only by a value that is none of the enumerators.
  return std::nullopt;
}

std::optional<Role> parse_role(std::string_view text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "editor") return Role::Editor;
  return std::nullopt;
}

std::string_view role_name(Role role) {
  return role == Role::Viewer ? "viewer" : "editor";
}

std::string role_error(std::string_view given) {
  std::string quoted = "\"";
  for (const char c : echoed(given)) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would turn negative and
    // be escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\u{{{:x}}}", byte);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return field_error("role", "must be \"viewer\" or \"editor\", got " + quoted);
}

MessageContent validate_message_content(std::string content) {
  if (auto error = check_text(TextKind::MessageContent, content)) throw record_error(*error);
  return MessageContent{std::move(content)};
}

void validate_attachment_size(std::uint64_t size) {
  if (size == 0) throw RpcError::invalid_field("attachment is empty", "data", "empty");
  // The limit is inclusive: 26214400 bytes pass, 26214401 do not.
  if (size <= kMaxAttachmentBytes) return;
  throw RpcError::validation(fmt::format("attachment too large ({} bytes, max 25 MB)", size),
                             {{"actual_bytes", size},
                              {"field", "data"},
                              {"max_bytes", kMaxAttachmentBytes},
                              {"reason", "too_large"}});
}

}  // namespace orvo
