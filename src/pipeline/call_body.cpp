#include "pipeline/call_body.hpp"

namespace orvo {

namespace {

using nlohmann::json;

// The document builder, counting how deeply containers nest and stopping past kMaxJsonDepth.
class DepthCountingBuilder {
 public:
  explicit DepthCountingBuilder(json& document) : builder_(document, false) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& text) { return builder_.string(text); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& name) { return builder_.key(name); }
  bool start_object(std::size_t size) { return open() && builder_.start_object(size); }
  bool start_array(std::size_t size) { return open() && builder_.start_array(size); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    error_ = error.what();
    return builder_.parse_error(position, token, error);
  }

  std::size_t deepest() const { return deepest_; }
  // Set only when the parser found the body not to be JSON.
  const std::string& error() const { return error_; }

 private:
  bool open() {
    deepest_ = std::max(deepest_, ++depth_);
    return depth_ <= kMaxJsonDepth;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::string error_;
};

// Whether the text opens more than kMaxJsonDepth containers at once, whatever else it holds:
// a body that is not JSON is refused for its depth before its syntax.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool is_usable_id(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

CallOutline outline_of(const json& document, std::size_t depth) {
  CallOutline outline;
  outline.depth = depth;
  if (const auto it = document.find("method"); it != document.end() && it->is_string()) {
    outline.method = it->get<std::string>();
  }
  if (const auto params = document.find("params");
      params != document.end() && params->is_object()) {
    const auto id = params->find("caller_id");
    outline.names_caller = id != params->end() && is_usable_id(*id);
  }
  return outline;
}

}  // namespace

ParsedBody parse_call_body(std::string_view body) {
  ParsedBody parsed;
  json document;
  DepthCountingBuilder builder(document);
  if (json::sax_parse(body, &builder)) {
    if (document.is_object()) parsed.outline = outline_of(document, builder.deepest());
    parsed.document = std::move(document);
    return parsed;
  }
  // The parser stops at its first fault; the text after it may still nest too deeply. (When
  // the parser stopped for depth, the text up to there nests exactly as the document did.)
  parsed.too_deep = builder.error().empty() || nested_too_deep(body);
  if (!parsed.too_deep) parsed.parse_error = builder.error();
  return parsed;
}

}  // namespace orvo
