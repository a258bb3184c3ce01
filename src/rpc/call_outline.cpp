#include "rpc/call_outline.hpp"

#include <nlohmann/json.hpp>

namespace orvo {

namespace {

using nlohmann::json;

// SAX events in, the outline out. Depth counts the open containers: members of the body are at
// depth 1, members of its params at depth 2.
class OutlineReader {
 public:
  explicit OutlineReader(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(json::number_integer_t value) { return scalar(value >= 0); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(true); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(false); }
  bool binary(json::binary_t&) { return scalar(false); }

  bool string(json::string_t& text) {
    if (depth_ == 1 && member_ == "method") {
      outline_.method = std::move(text);
      return true;
    }
    return scalar(false);
  }

  bool key(json::string_t& name) {
    if (depth_ == 1) {
      member_ = std::move(name);
    } else if (depth_ == 2 && in_params_) {
      param_ = std::move(name);
    }
    return true;
  }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  const CallOutline& outline() const { return outline_; }

 private:
  // A value that is not a container; `usable_id` when it could name a caller.
  bool scalar(bool usable_id) {
    if (depth_ == 0) return false;  // the body is not an object
    if (depth_ == 1) set_member_value(false);
    if (depth_ == 2 && in_params_ && param_ == "caller_id") outline_.names_caller = usable_id;
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1) set_member_value(object);
    if (depth_ == 2 && in_params_ && param_ == "caller_id") outline_.names_caller = false;
    return ++depth_ <= max_depth_;
  }

  bool close() {
    if (--depth_ == 1) in_params_ = false;
    return true;
  }

  // The body's current member got a value other than a string; `object` when it is one.
  void set_member_value(bool object) {
    if (member_ == "method") outline_.method.reset();
    if (member_ == "params") {
      outline_.names_caller = false;
      in_params_ = object;
    }
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string member_;
  std::string param_;
  bool in_params_ = false;
  CallOutline outline_;
};

}  // namespace

std::optional<CallOutline> read_call_outline(std::string_view body, std::size_t max_depth) {
  OutlineReader reader(max_depth);
  if (!json::sax_parse(body, &reader)) return std::nullopt;
  return reader.outline();
}

}  // namespace orvo
