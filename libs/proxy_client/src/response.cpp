/*
 * Turns the raw HTTP answer to a call into a JSON result or a typed exception, and then into user
 * records. parse_rpc_response checks from the outside in (status, encoding, JSON syntax, envelope,
 * error, result), so the first layer that fails decides the kind of error. What it returns is the
 * input of parse_users_list, where the first bad field throws and no partial list gets out.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "orvo_proxy/client.hpp"
#include "orvo_proxy/transport.hpp"
#include "utf8.hpp"

namespace orvo::proxy {

namespace {

using nlohmann::json;
using Kind = OpenRpcError::Kind;

[[noreturn]] void bad_response(const std::string& why) {
  throw OpenRpcError(Kind::Deserialization, "Failed to parse response: " + why);
}

[[noreturn]] void bad_result(const std::string& why) {
  throw OpenRpcError(Kind::Deserialization, "Failed to deserialize result: " + why);
}

// A signed 64-bit JSON-RPC error code; nlohmann keeps non-negative numbers as unsigned.
bool fits_int64(const json& value) {
  // 2^63−1 passes and 2^63 does not. Parsed negative numbers are held as signed, so they skip this
  // branch and pass below, while 1.0 fails both tests.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// The reference points into `object`, which must outlive it. `where` is put in front of the
// message as it stands, so it brings its own separator: "users[2]: missing field `id`".
const json& required(const json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) bad_result(where + "missing field `" + key + "`");
  return *it;
}

std::string string_field(const json& user, const char* key, const std::string& where) {
  const json& value = required(user, key, where);
  if (!value.is_string()) bad_result(where + "`" + key + "` must be a string");
  return value.get<std::string>();
}

}  // namespace

json parse_rpc_response(unsigned status, std::string_view reason, std::string_view body,
                        std::string_view request_path) {
  // The status comes first because the body of a failed request need not be JSON. It is quoted in
  // the error, as in "HTTP 502 Bad Gateway from /rpc: ...", with ill-formed bytes replaced.
  if (status < 200 || status > 299) {
    std::string text = "HTTP " + std::to_string(status);
    if (!reason.empty()) text.append(" ").append(reason);
    text.append(" from ").append(request_path).append(": ").append(detail::utf8_lossy(body));
    throw OpenRpcError(Kind::Transport, std::move(text));
  }
  // Checking before the parse lets the error name the offset of the first bad byte.
  if (const auto problem = detail::utf8_problem(body)) {
    throw OpenRpcError(Kind::Deserialization, "Response is not valid UTF-8: " + *problem);
  }

  json response;
  try {
    response = json::parse(body);
  } catch (const json::exception& e) {
    // Also a number beyond the range of a double, which the parser reports as out_of_range.
    bad_response(e.what());
  }
  if (!response.is_object()) bad_response("expected a JSON-RPC response object");
  const auto jsonrpc = response.find("jsonrpc");
  if (jsonrpc == response.end()) bad_response("missing field `jsonrpc`");
  if (!jsonrpc->is_string()) bad_response("`jsonrpc` must be a string");
  // Only the presence of `id` is required; a null passes, which JSON-RPC uses in errors for
  // requests whose id could not be read.
  if (!response.contains("id")) bad_response("missing field `id`");

  const auto error = response.find("error");
  // A null `error` counts as absent, so {"error": null, "result": {}} goes on as a success. When
  // both members are set, the error wins.
  if (error != response.end() && !error->is_null()) {
    if (!error->is_object()) bad_response("`error` must be an object");
    const auto code = error->find("code");
    if (code == error->end()) bad_response("missing field `error.code`");
    if (!fits_int64(*code)) bad_response("`error.code` must be a 64-bit integer");
    const auto message = error->find("message");
    if (message == error->end()) bad_response("missing field `error.message`");
    if (!message->is_string()) bad_response("`error.message` must be a string");
    std::optional<json> data;
    if (const auto it = error->find("data"); it != error->end()) data = *it;
    throw OpenRpcError(code->get<std::int64_t>(), message->get<std::string>(), std::move(data));
  }

  const auto result = response.find("result");
  // A null result is treated like a missing one, so a method that answers null on success cannot
  // be called through this function.
  if (result == response.end() || result->is_null()) {
    throw OpenRpcError(Kind::InvalidResponse, "Response contains neither result nor error");
  }
  // `*result` is not a plain local variable, so without the move the whole result would be copied.
  return std::move(*result);
}

// Members not read here are ignored, so the server may add fields. An empty array gives an empty
// list.
UsersListOutput parse_users_list(const json& result) {
  if (!result.is_object()) bad_result("expected an object with `users`");
  const json& users = required(result, "users", "");
  if (!users.is_array()) bad_result("`users` must be an array");

  UsersListOutput output;
  output.users.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    const json& user = users[i];
    const std::string where = "users[" + std::to_string(i) + "]: ";
    if (!user.is_object()) bad_result(where + "expected an object");
    ProxyUser parsed;
    const json& id = required(user, "id", where);
    // The parser holds non-negative integers as unsigned, so this one test refuses -1, 1.0 and "1"
    // alike.
    if (!id.is_number_unsigned()) bad_result(where + "`id` must be an unsigned integer");
    parsed.id = id.get<std::uint64_t>();
    parsed.username = string_field(user, "username", where);
    parsed.display_name = string_field(user, "display_name", where);
    const json& is_admin = required(user, "is_admin", where);
    if (!is_admin.is_boolean()) bad_result(where + "`is_admin` must be a boolean");
    parsed.is_admin = is_admin.get<bool>();
    parsed.notes = string_field(user, "notes", where);
    parsed.created_at = string_field(user, "created_at", where);
    output.users.push_back(std::move(parsed));
  }
  return output;
}

// Writes the same keys that parse_users_list requires, so a renamed or added field has to change
// in both.
json to_json(const ProxyUser& user) {
  return json{{"id", user.id},
              {"username", user.username},
              {"display_name", user.display_name},
              {"is_admin", user.is_admin},
              {"notes", user.notes},
              {"created_at", user.created_at}};
}

}  // namespace orvo::proxy
