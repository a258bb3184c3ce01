/*
 * Checks the proxy client from the answer inwards: an HTTP status and body become a JSON result or
 * a typed error, and a users.list result becomes a list of users. Most tests call the parsing
 * functions directly, with no server. They provoke a failure inside `error_of`, which hands back
 * the thrown OpenRpcError, and then compare its kind and display text. The last tests cover the
 * default socket path and two failures that must come out as the right kind of error before any
 * request is answered.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/open_rpc_error_of.hpp"
#include "orvo_proxy/client.hpp"
#include "unit/scoped_env.hpp"

namespace orvo::proxy {
namespace {

using nlohmann::json;
using test::error_of;
using Kind = OpenRpcError::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the kinds readable names, so that a failed comparison in the table below prints
// "Transport" and not a number. The final "?" is reached only by a value outside the listed kinds.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Connection:
      return "Connection";
    case Kind::Serialization:
      return "Serialization";
    case Kind::Deserialization:
      return "Deserialization";
    case Kind::Transport:
      return "Transport";
    case Kind::RpcError:
      return "RpcError";
    case Kind::Timeout:
      return "Timeout";
    case Kind::InvalidResponse:
      return "InvalidResponse";
  }
  return "?";
}

TEST(ProxyRpcResponse, GoodAnswersGiveTheirResult) {
  EXPECT_EQ(
      parse_rpc_response(200, "OK", R"({"jsonrpc":"2.0","result":{"users":[]},"id":1})", "/rpc"),
      json::parse(R"({"users":[]})"));
  // Any 2xx counts; the id is not compared, and an explicit null error is no error.
  EXPECT_EQ(
      parse_rpc_response(299, "", R"({"jsonrpc":"2.0","error":null,"result":7,"id":"x"})", "/rpc"),
      json(7));
  // The version has to be present but need not be "2.0", and an id of null counts as present. The
  // result false is a real result, so the check cannot be a plain test for truth.
  EXPECT_EQ(
      parse_rpc_response(201, "Created", R"({"jsonrpc":"1.0","result":false,"id":null})", "/rpc"),
      json(false));
}

TEST(ProxyRpcResponse, BadAnswersGiveTheMatchingError) {
  struct Case {
    unsigned status;
    std::string reason;
    std::string body;
    Kind kind;
    std::string display;  // exact, or the start of it when `prefix_only`
    // Set where the display ends in text from the JSON parser or a type check, which the test does
    // not pin down word for word.
    bool prefix_only = false;
  };
  // The order of the checks shows in the cases. The status comes first, so a 500 with a perfectly
  // good result is still a Transport error. Next the body must parse and have the right shape, and
  // then an error wins over a result beside it. Null for both counts as neither. Among the
  // numbers, 1e999 is too large for a double, and the code 9223372036854775808 is one more than a
  // signed 64-bit integer holds.
  const std::vector<Case> cases{
      {404, "Not Found", "no route", Kind::Transport,
       "Transport error: HTTP 404 Not Found from /rpc: no route"},
      {500, "Internal Server Error", R"({"jsonrpc":"2.0","result":1,"id":1})", Kind::Transport,
       R"(Transport error: HTTP 500 Internal Server Error from /rpc: {"jsonrpc":"2.0","result":1,"id":1})"},
      {199, "", "", Kind::Transport, "Transport error: HTTP 199 from /rpc: "},
      {300, "Multiple Choices", "", Kind::Transport,
       "Transport error: HTTP 300 Multiple Choices from /rpc: "},
      // Bytes that are not UTF-8 are replaced, one U+FFFD per maximal ill-formed run.
      {502, "Bad Gateway",
       "a\xF0\x9F\x98"
       "b\xC0\x80",
       Kind::Transport,
       "Transport error: HTTP 502 Bad Gateway from /rpc: a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},

      {200, "OK", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"bad"},"result":{},"id":1})",
       Kind::RpcError, "RPC error -32600: bad"},
      {200, "OK",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"no","data":{"why":[1,"two"]}},"id":1})",
       Kind::RpcError, R"(RPC error -1: no (data: {"why":[1,"two"]}))"},
      {200, "OK", R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":null},"id":1})",
       Kind::RpcError, "RPC error 5: m"},

      {200, "OK", R"({"jsonrpc":"2.0","id":1})", Kind::InvalidResponse,
       "Invalid response: Response contains neither result nor error"},
      {200, "OK", R"({"jsonrpc":"2.0","result":null,"error":null,"id":1})", Kind::InvalidResponse,
       "Invalid response: Response contains neither result nor error"},

      {200, "OK", "not json", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","result":1e999,"id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","result":1,"id":1} trailing)", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"([{"jsonrpc":"2.0","result":1,"id":1}])", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"result":1,"id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: missing field `jsonrpc`"},
      {200, "OK", R"({"jsonrpc":2,"result":1,"id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","result":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: missing field `id`"},
      {200, "OK", R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})",
       Kind::Deserialization, "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
       Kind::Deserialization, "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","error":{"code":1},"id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {200, "OK", R"({"jsonrpc":"2.0","error":"boom","id":1})", Kind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The returned value is empty if nothing was thrown, so it has to be tested before it is
    // dereferenced.
    const auto error = error_of([&] { parse_rpc_response(c.status, c.reason, c.body, "/rpc"); });
    ASSERT_TRUE(error);
    // The names are C strings, so STREQ compares their characters. EXPECT_EQ would compare the
    // pointers.
    EXPECT_STREQ(kind_name(error->kind()), kind_name(c.kind));
    if (c.prefix_only) {
      EXPECT_THAT(error->what(), StartsWith(c.display));
    } else {
      EXPECT_EQ(std::string(error->what()), c.display);
    }
  }
}

TEST(ProxyRpcResponse, RpcErrorKeepsItsParts) {
  // The code is the lowest signed 64-bit value, the opposite end from the overflow case above. It
  // must come through exactly, which a detour through a double-sized or 32-bit type could not
  // promise in general.
  const auto error = error_of([] {
    parse_rpc_response(
        200, "OK",
        R"({"jsonrpc":"2.0","error":{"code":-9223372036854775808,"message":"low","data":[1]},"id":1})",
        "/rpc");
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), INT64_MIN);
  EXPECT_EQ(error->message(), "low");
  // The data is optional and has to be tested before it is read. It arrives as parsed JSON, not as
  // text.
  ASSERT_TRUE(error->data());
  EXPECT_EQ(*error->data(), json::array({1}));
}

// A hand-written validator is easy to get subtly wrong at the edges of Table 3-7.
TEST(ProxyRpcResponse, BodyMustBeWellFormedUtf8) {
  // Puts the raw bytes inside a JSON string, so the body is valid JSON in every other respect and
  // only the encoding decides the outcome.
  const auto body_with = [](const std::string& bytes) {
    return R"({"jsonrpc":"2.0","result":")" + bytes + R"(","id":1})";
  };
  // These are mostly the edges of the permitted ranges: the last one-byte character, the first and
  // last of two bytes, the first of three, the last before the surrogates, U+FFFF, and the first
  // and last of four bytes.
  const std::vector<std::string> accepted{
      "\x7F",         "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",    "\xED\x9F\xBF",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80"};
  for (const auto& bytes : accepted) {
    EXPECT_EQ(parse_rpc_response(200, "OK", body_with(bytes), "/rpc"), json(bytes));
  }
  // Several of these sit one step beyond an accepted sequence. E0 9F BF comes just before E0 A0
  // 80, ED A0 80 just after ED 9F BF, and F4 90 80 80 just after F4 8F BF BF.
  const std::vector<std::string> rejected{"\x80",              // lone continuation byte
                                          "\xC0\x80",          // overlong NUL
                                          "\xC1\xBF",          // overlong
                                          "\xE0\x9F\xBF",      // overlong 3-byte form
                                          "\xED\xA0\x80",      // surrogate
                                          "\xF4\x90\x80\x80",  // above U+10FFFF
                                          "\xF5\x80\x80\x80",  // lead byte never used
                                          "\xE2\x82",          // truncated, then the closing quote
                                          "\xFF"};
  for (const auto& bytes : rejected) {
    const auto error = error_of([&] { parse_rpc_response(200, "OK", body_with(bytes), "/rpc"); });
    ASSERT_TRUE(error);
    // The encoding failure has a message of its own, different from "Failed to parse response", so
    // it is not left to the JSON parser to report.
    EXPECT_EQ(error->kind(), Kind::Deserialization);
    EXPECT_THAT(error->what(), StartsWith("Deserialization error: Response is not valid UTF-8: "));
  }
  // A body cut inside a sequence says so.
  const auto cut = error_of([] { parse_rpc_response(200, "OK", "{\"a\":\"\xF0\x9F", "/rpc"); });
  // The lead byte F0 announces four bytes, but the body ends after two.
  ASSERT_TRUE(cut);
  EXPECT_THAT(cut->what(), HasSubstr("incomplete"));
}

TEST(ProxyUsersList, ConvertsCompleteUsersAndIgnoresExtraKeys) {
  // The first id is 2^64 - 1, which is lost if it passes through a signed or floating-point type.
  // Id 0 and empty strings are valid values, not missing ones.
  const json result = json::parse(R"({"users":[
      {"id":18446744073709551615,"username":"alice","display_name":"","is_admin":true,
       "notes":"n","created_at":"c","extra":{"x":1}},
      {"id":0,"username":"","display_name":"Bob","is_admin":false,"notes":"","created_at":""}],
    "next_page":null})");
  const auto output = parse_users_list(result);
  ASSERT_EQ(output.users.size(), 2u);
  EXPECT_EQ(output.users[0], (ProxyUser{UINT64_MAX, "alice", "", true, "n", "c"}));
  EXPECT_EQ(output.users[1], (ProxyUser{0, "", "Bob", false, "", ""}));
  // The way back writes only the six known keys, so "extra" is gone, and the largest id is still
  // exact.
  EXPECT_EQ(to_json(output.users[0]),
            json::parse(R"({"id":18446744073709551615,"username":"alice","display_name":"",
                            "is_admin":true,"notes":"n","created_at":"c"})"));
  EXPECT_TRUE(parse_users_list(json::parse(R"({"users":[]})")).users.empty());
}

TEST(ProxyUsersList, AnyIncompleteOrMistypedUserFailsTheWholeList) {
  const json good = json::parse(
      R"({"id":1,"username":"u","display_name":"d","is_admin":false,"notes":"","created_at":"t"})");
  // Copies the good user and spoils one key. The spoiled user comes second, so a parser that stops
  // at the first user or skips bad ones would be caught.
  const auto with = [&](const char* key, const json& value) {
    json user = good;
    user[key] = value;
    return json{{"users", {good, user}}};
  };
  // Same layout as `with`, but the key is missing altogether instead of holding a wrong value.
  const auto without = [&](const char* key) {
    json user = good;
    user.erase(key);
    return json{{"users", {good, user}}};
  };
  // Types are strict, with no conversion: 1.0 is no integer id, "1" is no number, and 1 is no
  // bool. The second part of each pair must appear in the message. An entry that is not an object
  // has no key to blame, so it is named by its position, users[1].
  const std::vector<std::pair<json, std::string>> cases{
      {without("notes"), "notes"},
      {without("id"), "id"},
      {without("username"), "username"},
      {without("display_name"), "display_name"},
      {without("is_admin"), "is_admin"},
      {without("created_at"), "created_at"},
      {with("id", -1), "id"},
      {with("id", 1.0), "id"},
      {with("id", "1"), "id"},
      {with("is_admin", 1), "is_admin"},
      {with("display_name", nullptr), "display_name"},
      {with("notes", json::array()), "notes"},
      {json{{"users", {good, "u"}}}, "users[1]"},
      {json{{"users", good}}, "users"},
      {json::object(), "users"},
      {json::array(), "users"},
  };
  for (const auto& [result, mentions] : cases) {
    SCOPED_TRACE(result.dump());
    // A lambda cannot capture a structured binding by its name before C++20, so the capture
    // introduces a new reference to it.
    const auto error = error_of([&result = result] { parse_users_list(result); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Deserialization);
    EXPECT_THAT(error->what(), StartsWith("Deserialization error: Failed to deserialize result: "));
    EXPECT_THAT(error->what(), HasSubstr(mentions));
  }
}

TEST(ProxyRpcError, DisplayTextsOfTheTextKinds) {
  // Kind::RpcError is left out because its display is built from a code, a message and optional
  // data, not from one text.
  const std::vector<std::pair<Kind, std::string>> cases{
      {Kind::Connection, "Connection error: x"},
      {Kind::Serialization, "Serialization error: x"},
      {Kind::Deserialization, "Deserialization error: x"},
      {Kind::Transport, "Transport error: x"},
      {Kind::Timeout, "Timeout: x"},
      {Kind::InvalidResponse, "Invalid response: x"},
  };
  for (const auto& [kind, display] : cases) {
    const OpenRpcError error(kind, "x");
    EXPECT_EQ(error.kind(), kind);
    // text() gives the bare payload, while what() puts the prefix of the kind before it.
    EXPECT_EQ(error.text(), "x");
    EXPECT_EQ(std::string(error.what()), display);
  }
  // Whatever a peer or parser put into a payload, the display stays valid UTF-8.
  EXPECT_EQ(std::string(OpenRpcError(Kind::Transport, "a\xFF").what()),
            "Transport error: a\xEF\xBF\xBD");
}

using test::ScopedEnv;

TEST(ProxySocketPath, SocketDirectoryThenHome) {
  struct Case {
    std::optional<std::string> socket_dir;
    std::optional<std::string> home;
    std::string path;
  };
  // Here nullopt means that the variable is not set. The socket directory wins whenever it is set,
  // and the home directory is used only without it. With neither, the path starts at the root: ""
  // + "/orvo/var/sockets/...".
  const std::vector<Case> cases{
      {"/run/s", "/home/u", "/run/s/orvo_proxy/rpc.sock"},
      {std::nullopt, "/home/u", "/home/u/orvo/var/sockets/orvo_proxy/rpc.sock"},
      {std::nullopt, std::nullopt, "/orvo/var/sockets/orvo_proxy/rpc.sock"},
      {"", "/home/u", "/orvo_proxy/rpc.sock"},  // set but empty still wins, as for the server
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Both variables are set or unset in each round, so no case depends on the environment of the
    // machine or on the case before it.
    env.set("ORVO_SOCKET_DIR", c.socket_dir);
    env.set("HOME", c.home);
    EXPECT_EQ(OrvoProxyServerClient::default_socket_path(), c.path);
  }
}

TEST(ProxyTransport, UnencodableParamsFailBeforeConnecting) {
  // The socket does not exist: a Connection error would mean the request was not checked first.
  OpenRpcTransport transport("/nonexistent/orvo_proxy/rpc.sock", "/rpc");
  // The byte FF cannot occur in UTF-8, so the parameters cannot be written as JSON.
  const auto error = error_of([&] {
    // The deadline is a point in time on the steady clock, not a duration, so it has to be
    // computed at the call.
    transport.call("users.list", json{{"name", "\xFF"}},
                   std::chrono::steady_clock::now() + std::chrono::seconds(1));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::Serialization);
  EXPECT_THAT(error->what(), StartsWith("Serialization error: "));
}

TEST(ProxyTransport, OverlongSocketPathIsAConnectionError) {
  // sockaddr_un holds 107 bytes; the endpoint's own exception must not escape as something else.
  const std::string path = "/tmp/" + std::string(120, 'x') + "/rpc.sock";
  // The path is 5 + 120 + 9 = 134 bytes long, so it cannot fit whatever exists on the disk.
  const auto error = error_of([&] {
    OrvoProxyServerClient::connect(path,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(1));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::Connection);
  // The message repeats the whole path, not a version cut to the length the address can hold.
  EXPECT_THAT(error->what(), StartsWith("Connection error: Failed to connect to " + path + ": "));
}

}  // namespace
}  // namespace orvo::proxy
