/*
 * Checks JSON text in a single forward pass and notes where the top-level members lie, without
 * building values. One scanner holds the text and a position; a parsing step starts at the first
 * character of its construct, moves the position past it and returns false at the first doubt,
 * which abandons the whole scan. Objects and arrays recurse through value(), with a depth that
 * bounds the stack, and only the outermost object records members. The results are views into the
 * caller's text, which must outlive them.
 */
#include "util/json_outline.hpp"

#include <cstdint>

#include "util/unicode.hpp"

namespace orvo::json_text {

namespace {

// Beyond these a number might overflow a double, which the JSON library refuses.
constexpr std::size_t kMaxIntegerDigits = 200;
// With 200 integer digits and an exponent of at most 99, a number stays below 1e299, well within a
// double's range of about 1.8e308.
constexpr std::size_t kMaxExponentDigits = 2;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<std::vector<Member>> top_object() {
    skip_space();
    if (!at('{')) return std::nullopt;
    std::vector<Member> members;
    if (!object(1, &members)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return members;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  unsigned char byte() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // At '{'. Collects the members only when `members` is given (the top level).
  bool object(int depth, std::vector<Member>* members) {
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      // A comma leads back here, so a trailing one, as in {"a":1,}, meets the brace and fails.
      if (!at('"')) return false;
      const std::size_t key_start = pos_ + 1;
      if (!string()) return false;
      // In {"a":1} the key starts at 2 and string() leaves the position at 4, past the closing
      // quote, so the length is 4 - 1 - 2 = 1.
      const std::string_view key = text_.substr(key_start, pos_ - 1 - key_start);
      skip_space();
      if (!at(':')) return false;
      ++pos_;
      skip_space();
      const std::size_t value_start = pos_;
      Kind kind;
      if (!value(depth, &kind)) return false;
      // Repeated keys are recorded as often as they occur.
      if (members) members->push_back({key, kind, text_.substr(value_start, pos_ - value_start)});
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at('}')) return false;
      ++pos_;
      return true;
    }
  }

  bool array(int depth) {
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      Kind kind;
      if (!value(depth, &kind)) return false;
      skip_space();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (!at(']')) return false;
      ++pos_;
      return true;
    }
  }

  bool value(int depth, Kind* kind) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        *kind = Kind::Object;
        // The top object has depth 1, so 256 open levels pass and one more fails before the
        // recursion goes on.
        return depth < kMaxDepth && object(depth + 1, nullptr);
      case '[':
        *kind = Kind::Array;
        return depth < kMaxDepth && array(depth + 1);
      case '"':
        *kind = Kind::String;
        return string();
      case 't':
        *kind = Kind::Boolean;
        return literal("true");
      case 'f':
        *kind = Kind::Boolean;
        return literal("false");
      case 'n':
        *kind = Kind::Null;
        return literal("null");
      default:
        *kind = Kind::Number;
        // Any other character lands here too and fails there for want of a digit.
        return number();
    }
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - start;
  }

  bool number() {
    if (at('-')) ++pos_;
    if (at('0')) {
      // No further digits are read after a leading zero: in 01 the 1 stays behind, and the caller,
      // expecting a comma or a closing bracket, refuses it.
      ++pos_;
    } else {
      const std::size_t count = digits();
      if (count == 0 || count > kMaxIntegerDigits) return false;
    }
    if (at('.')) {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      const std::size_t count = digits();
      if (count == 0 || count > kMaxExponentDigits) return false;
    }
    return true;
  }

  // At '"'; ends after the closing quote.
  bool string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = byte();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON wants control characters escaped, so a raw line break or NUL inside a string ends the
      // check.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_, pos_);
        if (length == 0) return false;
        pos_ += length;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  std::optional<std::uint32_t> hex4() {
    // The position never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return code;
  }

  // At '\\'. A \u escape of a surrogate must be a high one followed by an escaped low one.
  bool escape() {
    ++pos_;
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    const auto code = hex4();
    if (!code) return false;
    if (*code >= 0xDC00 && *code <= 0xDFFF) return false;
    if (*code < 0xD800 || *code > 0xDBFF) return true;
    if (!literal("\\u")) return false;
    const auto low = hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<Member>> object_members(std::string_view text) {
  return Scanner(text).top_object();
}

}  // namespace orvo::json_text
