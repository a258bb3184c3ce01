/*
 * Checks the forms an RpcError takes: the error object sent to the caller, the full response
 * around it, and the longer text that keeps the cause. Each kind is built through its factory and
 * compared in both forms. Internal errors get closer checks, because their cause must stay out of
 * the response and a trace id stands in for it.
 */
#include "call/rpc_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo {
namespace {

using nlohmann::json;

TEST(RpcError, WireFormsOfEveryKind) {
  struct Case {
    RpcError error;
    json wire;
    std::string text;
  };
  // Each case pairs an error with its wire object and its text. The two differ on purpose: the
  // text names the kind, while the wire form carries a code and, for some kinds, a data member
  // with details such as retry_after_ms.
  const std::vector<Case> cases{
      {RpcError::validation("bad"), {{"code", -32602}, {"message", "bad"}}, "Validation: bad"},
      {RpcError::invalid_field("name required", "name", "missing"),
       {{"code", -32602},
        {"data", {{"field", "name"}, {"reason", "missing"}}},
        {"message", "name required"}},
       "Validation: name required"},
      {RpcError::unauthenticated(),
       {{"code", -32001}, {"message", "Authentication required"}},
       "Unauthenticated"},
      {RpcError::permission_denied("no"),
       {{"code", -32002}, {"message", "no"}},
       "Permission denied: no"},
      {RpcError::not_found("gone"), {{"code", -32003}, {"message", "gone"}}, "Not found: gone"},
      {RpcError::conflict("twice"), {{"code", -32004}, {"message", "twice"}}, "Conflict: twice"},
      {RpcError::rate_limited(1500),
       {{"code", -32005},
        {"data", {{"retry_after_ms", 1500}}},
        {"message", "Rate limited — retry in 1500 ms"}},
       "Rate limited (1500ms)"},
      {RpcError::method_not_found("foo.bar"),
       {{"code", -32601}, {"message", "Method not found: foo.bar"}},
       "Method not found: foo.bar"},
      {RpcError::invalid_request("missing method"),
       {{"code", -32600}, {"message", "missing method"}},
       "Invalid request: missing method"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_wire(), c.wire) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.code(), c.wire["code"].get<int>());
  }
}

TEST(RpcError, InternalHidesItsCauseAndNumbersTraceIds) {
  // The parts are joined with a colon, outermost context first, but only in the text; the response
  // shows a fixed message.
  const auto error = RpcError::internal({"identity lookup_by_id failed", "disk I/O error"});
  EXPECT_EQ(error.text(), "Internal: identity lookup_by_id failed: disk I/O error");
  // Writing the error object twice gives the same object; each answer takes a new number.
  EXPECT_EQ(error.to_wire("e00011"), error.to_wire("e00011"));
  EXPECT_EQ(error.to_wire("e00011")["data"], (json{{"trace_id", "e00011"}}));
  const json first = error.into_response(1)["error"];
  const json second = error.into_response(2)["error"];
  EXPECT_EQ(first["code"], -32603);
  EXPECT_EQ(first["message"], "Internal error — please retry or contact support");
  ASSERT_EQ(first["data"].size(), 1u);
  const std::string a = first["data"]["trace_id"];
  const std::string b = second["data"]["trace_id"];
  ASSERT_EQ(a.size(), b.size());
  // The letter e and four hex digits stay the same between answers; what follows is a hex counter
  // that grows by one per response.
  EXPECT_EQ(a.substr(0, 5), b.substr(0, 5));
  EXPECT_EQ(std::stoul(b.substr(5), nullptr, 16), std::stoul(a.substr(5), nullptr, 16) + 1);
  EXPECT_EQ(first.dump().find("disk"), std::string::npos);
}

TEST(RpcError, TraceIdLayout) {
  // 74565 is 0x12345, of which the low four hex digits, 2345, are kept; 26 is 0x1a, appended
  // without padding. A small first number is padded instead, so 7 gives 0007.
  EXPECT_EQ(format_trace_id(74565, 26), "e23451a");
  EXPECT_EQ(format_trace_id(7, 0), "e00070");
  EXPECT_EQ(format_trace_id(0xffff, 0xabc), "effffabc");
}

TEST(RpcError, ResponseEchoesAnyId) {
  // The id is returned as given, whether string, number, null or even an object.
  for (const json& id : {json("abc"), json(7), json(nullptr), json{{"k", 1}}}) {
    const json response = RpcError::not_found("x").into_response(id);
    EXPECT_EQ(response["id"], id);
    EXPECT_EQ(response["jsonrpc"], "2.0");
    // Position 1 is just after the opening brace: error sorts before id and jsonrpc.
    EXPECT_EQ(response.dump().find("\"error\""), 1u);  // members in byte order
  }
}

}  // namespace
}  // namespace orvo
