// Caller identity from the proxy header: which requests honour it, how it resolves against the
// users table, what the pipeline writes into params, the header cache and database failures.
// No method echoes its params yet, so resolution is observed through the answers the pipeline
// itself gives (PermissionDenied, the params-shape errors) and through the log.

#include <algorithm>
#include <cstdio>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/row_counts.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

const json kPong = {{"pong", true}};

json permission_denied(const std::string& user) {
  return {{"code", -32002},
          {"message",
           "No orvo_roduzoriri account for '" + user + "' — call user.me first to create one"}};
}

class ProxyIdentity : public ::testing::Test {
 protected:
  ProxyIdentity() : server_(proxy_mode()) {}

  std::int64_t add_user(const std::string& email, const std::string& alias,
                        const std::string& external_id) {
    return test::add_user(server_, email, alias, external_id);
  }

  json call_as(const std::string& user, const std::string& method = "system.ping",
               const json& params = json::object()) {
    return server_.call(method, params, {{"X-Orvo-User", user}});
  }

  json raw_as(const std::string& user, const std::string& body) {
    return rpc_raw(server_, body, {{"X-Orvo-User", user}});
  }

  ServerProcess server_;
};

TEST_F(ProxyIdentity, HeaderResolvesByExternalIdEmailOrAlias) {
  add_user("carol@corp.example", "carol", "ext-carol");
  for (const std::string user : {"ext-carol", "carol@corp.example", "carol"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(call_as(user)["result"], kPong);
  }
  // Matching is exact: case and surrounding text count.
  for (const std::string user : {"Carol", "EXT-CAROL", "carol@corp", "ext-carol2"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(call_as(user)["error"], permission_denied(user));
  }
}

TEST_F(ProxyIdentity, UnknownUserIsDeniedExceptForUserMe) {
  const json denied = call_as("ghost");
  EXPECT_EQ(denied, json({{"error", permission_denied("ghost")}, {"id", 1}, {"jsonrpc", "2.0"}}));
  EXPECT_EQ(call_as("ghost", "user.me ")["error"]["code"], -32002);
  // A call without a method has none to exempt it.
  EXPECT_EQ(raw_as("ghost", R"({"id":1})")["error"]["code"], -32002);
  // user.me passes identity: it creates the account, after which the name resolves.
  const json me = call_as("ghost", "user.me");
  EXPECT_EQ(me["result"]["user"]["external_id"], "ghost") << me;
  EXPECT_EQ(call_as("ghost", "system.ping")["result"]["pong"], true);
}

TEST_F(ProxyIdentity, ALongUnknownAddressIsShownCut) {
  const std::string label(61, 'b');
  const std::string address =
      std::string(64, 'a') + "@" + label + "." + label + "." + label + ".io";
  ASSERT_EQ(address.size(), 253u);
  EXPECT_EQ(call_as(address)["error"], permission_denied(address.substr(0, 200) + "…"));
}

TEST_F(ProxyIdentity, DispatchLineNamesTheResolvedCaller) {
  const auto carol = add_user("carol@corp.example", "carol", "ext-carol");
  call_as("carol");
  call_as("ghost");
  server_.call("system.ping");
  const auto lines = log_lines(server_.stdout_text(), {"rpc.dispatch"});
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[0], HasSubstr(" rpc.caller_id=" + std::to_string(carol) + " rpc.id="));
  EXPECT_THAT(lines[1], Not(HasSubstr("rpc.caller_id")));
  EXPECT_THAT(lines[2], Not(HasSubstr("rpc.caller_id")));
}

TEST_F(ProxyIdentity, NoHeaderMeansNoIdentityForBuiltIns) {
  EXPECT_EQ(server_.call("system.ping")["result"], kPong);
  EXPECT_EQ(server_.call("rpc.health", 42)["result"]["status"], "ok");
  EXPECT_EQ(server_.call("nope")["error"]["code"], -32601);
  EXPECT_EQ(rpc_raw(server_, "[]")["error"]["message"], "missing method");
}

TEST_F(ProxyIdentity, UnusableHeaderValuesCountAsAbsent) {
  // A user with empty columns: an empty header treated as present would match it.
  add_user("", "", "");
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"non-ascii", "\xc3\xa5lice"},
      {"high byte",
       "ali\xff"
       "ce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_as(c.value)["result"], kPong);
    // A number cannot take _orvo_user: the call passes only if the header was dropped.
    EXPECT_EQ(call_as(c.value, "system.ping", 42)["result"], kPong);
  }
  EXPECT_THAT(log_lines(server_.stdout_text(), {"Auth headers:"}), IsEmpty());
}

// A proxy name is a sign-in address or a plain name; anything else signs in nobody, for every
// method, and never becomes an account.
TEST_F(ProxyIdentity, NamesThatAreNeitherAnAddressNorANameSignInNobody) {
  add_user("a b@corp.test", "a b", "a b@corp.test");
  const std::string domain = std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  const std::string longest = std::string(64, 'a') + "@" + domain + std::string(61, 'd');
  ASSERT_EQ(longest.size(), 254u);
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> refused{
      {"an address of 255 bytes", longest + "d"},
      {"a very long address", std::string(10000, 'x') + "@corp.test"},
      {"a blank in an address", "a b@corp.test"},
      {"a tab in an address", "a\tb@corp.test"},
      {"no local part", "@corp.test"},
      {"no domain", "bob@"},
      {"two at signs", "bob@@corp.test"},
      {"a blank in a name", "a b"},
      {"a tab in a name", "a\tb"},
      {"a name of 101 characters", std::string(101, 'n')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const std::string method : {"system.ping", "user.me", "user.permissions"}) {
      EXPECT_EQ(call_as(c.value, method)["error"]["code"], -32001) << method;
    }
  }
  EXPECT_EQ(store::row_counts::users(*db::open_reader(server_.database())), 1);
  EXPECT_THAT(log_lines(server_.stdout_text(), {"proxy user name refused"}),
              SizeIs(refused.size() * 3));

  // The edges that stay valid: first visits make their accounts.
  for (const std::string& name : {longest, std::string("ops@localhost"), std::string(100, 'n'),
                                  std::string("\"quoted\"@corp.test")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call_as(name, "user.me")["result"]["authenticated"], true);
  }
}

// A chunked request to `target` whose header section carries `header` and whose trailer
// carries `trailer` (each either empty or field lines ending in CRLF).
std::string chunked_request(const std::string& method, const std::string& target,
                            const std::string& header, const std::string& body,
                            const std::string& trailer) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunks = body.empty() ? "" : std::string(size) + "\r\n" + body + "\r\n";
  return method + " " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n" +
         header + "\r\n" + chunks + "0\r\n" + trailer + "\r\n";
}

const std::string kPermissions = R"({"jsonrpc":"2.0","id":1,"method":"user.permissions"})";

// Only the proxy names the caller, in the header section and once: a second line may be the
// client's own, appended by a proxy that adds its header instead of replacing it, and a trailer
// comes from the client after the proxy has looked.
TEST_F(ProxyIdentity, IdentityHeadersAreRefusedTwiceOrInATrailer) {
  add_user("bob@corp.test", "bob", "bob@corp.test");
  struct Case {
    std::string name;
    std::string request;
  };
  const std::string post = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(kPermissions.size()) + "\r\n";
  const std::vector<Case> cases{
      {"user twice",
       post + "X-Orvo-User: bob\r\nx-orvo-user: ghost\r\n" + length + "\r\n" + kPermissions},
      {"user twice, same value",
       post + "X-Orvo-User: bob\r\nX-Orvo-User: bob\r\n" + length + "\r\n" + kPermissions},
      {"context twice", post + "X-Orvo-User: bob\r\nX-Orvo-Context: 1\r\nX-Orvo-Context: 2\r\n" +
                            length + "\r\n" + kPermissions},
      {"claims twice",
       post + "X-Orvo-Claims: a\r\nX-Orvo-Claims: b\r\n" + length + "\r\n" + kPermissions},
      {"user in the trailer",
       chunked_request("POST", "/rpc", "", kPermissions, "X-Orvo-User: bob@corp.test\r\n")},
      {"user in the trailer, lower case",
       chunked_request("POST", "/rpc", "", kPermissions, "x-orvo-user: bob\r\n")},
      {"user in the header and again in the trailer",
       chunked_request("POST", "/rpc", "X-Orvo-User: ghost\r\n", kPermissions,
                       "X-Orvo-User: bob\r\n")},
      {"context in the trailer", chunked_request("POST", "/rpc", "X-Orvo-User: bob\r\n",
                                                 kPermissions, "X-Orvo-Context: 7\r\n")},
      {"claims in the trailer", chunked_request("POST", "/rpc", "X-Orvo-User: bob\r\n",
                                                kPermissions, "X-Orvo-Claims: admin\r\n")},
      {"download with the user in the trailer",
       chunked_request("GET", "/api/attachment/1", "", "", "X-Orvo-User: bob\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = server_.client();
    // A request after it on the same connection is never answered.
    http.send_raw(c.request + post + length + "\r\n" + kPermissions);
    const HttpResponse response = http.read_response();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("connection"), "close");
    EXPECT_EQ(http.read_until_closed(), "");
  }
  EXPECT_EQ(server_.call("system.metrics")["result"]["rpc_calls_total"], 0);
}

// Other trailer fields are ignored: none of them is read as a header, so a trailer's
// "Connection: close" keeps nothing from going on.
TEST_F(ProxyIdentity, OtherTrailerFieldsAreIgnored) {
  add_user("bob@corp.test", "bob", "bob@corp.test");
  auto http = server_.client();
  http.send_raw(chunked_request("POST", "/rpc", "X-Orvo-User: bob\r\n", kPermissions,
                                "Connection: close\r\nContent-Type: text/plain\r\nX-Note: 1\r\n"));
  const HttpResponse first = http.read_response();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.json().contains("result")) << first.body;
  EXPECT_NE(first.header("connection"), "close");
  http.send_raw(chunked_request("POST", "/rpc", "", kPermissions, ""));
  EXPECT_EQ(http.read_response().json()["error"]["code"], -32001);
}

TEST_F(ProxyIdentity, AuthHeadersAreLogged) {
  add_user("ann@x.io", "ann", "ann");
  struct Case {
    Headers headers;
    std::string line;
  };
  const std::string tail = " (claims NOT yet honored by permission layer — Plan-1H follow-up)";
  const std::vector<Case> cases{
      {{{"X-Orvo-User", "ann"}},
       R"(Auth headers: X-Orvo-User=Some("ann") X-Orvo-Context=0 X-Orvo-Claims=None)"},
      {{{"X-Orvo-User", "ann"}, {"X-Orvo-Context", "+42"}, {"X-Orvo-Claims", "role=x"}},
       R"(Auth headers: X-Orvo-User=Some("ann") X-Orvo-Context=42 X-Orvo-Claims=Some("role=x"))"},
      {{{"X-Orvo-Claims", "c"}, {"X-Orvo-Context", "12x"}},
       R"(Auth headers: X-Orvo-User=None X-Orvo-Context=0 X-Orvo-Claims=Some("c"))"},
      {{{"X-Orvo-Claims", ""}, {"X-Orvo-Context", "18446744073709551615"}},
       R"(Auth headers: X-Orvo-User=None X-Orvo-Context=18446744073709551615 X-Orvo-Claims=Some(""))"},
      {{{"X-Orvo-Claims", "d"}, {"X-Orvo-Context", "18446744073709551616"}},
       R"(Auth headers: X-Orvo-User=None X-Orvo-Context=0 X-Orvo-Claims=Some("d"))"},
      {{{"X-Orvo-Claims", std::string(4000, 'c')}},
       "Auth headers: X-Orvo-User=None X-Orvo-Context=0 X-Orvo-Claims=Some(\"" +
           std::string(200, 'c') + "…\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_.call("system.ping", json::object(), c.headers)["result"], kPong);
    EXPECT_THAT(log_lines(server_.stdout_text(), {" INFO ", c.line + tail}), SizeIs(1));
  }
  // Context alone is not worth a line.
  server_.call("system.ping", json::object(), {{"X-Orvo-Context", "7"}});
  EXPECT_THAT(log_lines(server_.stdout_text(), {"Auth headers:"}), SizeIs(cases.size()));
}

TEST_F(ProxyIdentity, ParamsShapeAgainstWhatThePipelineWrites) {
  add_user("pat@x.io", "pat", "pat");
  const json must_be_object{{"code", -32600}, {"message", "params must be an object"}};
  const json array_refused{{"code", -32600}, {"message", "params must be an object in proxy mode"}};

  // Without a caller nothing is written, so any non-array value passes.
  for (const std::string params : {"42", R"("s")", "true", "null"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(
        rpc_raw(server_, R"({"method":"system.ping","id":1,"params":)" + params + "}")["result"],
        kPong);
  }
  EXPECT_EQ(rpc_raw(server_, R"({"method":"system.ping","id":1,"params":[]})")["error"],
            array_refused);

  // With a header, _orvo_user (and caller_id) must be written: only an object or null will do.
  for (const std::string params : {"42", R"("s")", "false"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(raw_as("pat", R"({"method":"system.ping","id":1,"params":)" + params + "}")["error"],
              must_be_object);
    EXPECT_EQ(
        raw_as("ghost", R"({"method":"system.ping","id":1,"params":)" + params + "}")["error"],
        must_be_object);
  }
  EXPECT_EQ(raw_as("pat", R"({"method":"system.ping","id":1,"params":null})")["result"], kPong);

  // Arrays are refused before identity and before the method is looked up.
  EXPECT_EQ(raw_as("ghost", R"({"method":"system.ping","id":4,"params":[1]})"),
            json({{"error", array_refused}, {"id", 4}, {"jsonrpc", "2.0"}}));
  EXPECT_EQ(rpc_raw(server_, R"({"method":"no.such","id":1,"params":[]})")["error"], array_refused);
}

TEST_F(ProxyIdentity, ClientCannotNameItsOwnCaller) {
  const auto id = add_user("vic@x.io", "vic", "vic");
  // In dev mode this caller_id would name the caller; here the call has none.
  EXPECT_EQ(server_.call("user.permissions", {{"caller_id", id}})["error"],
            json({{"code", -32001}, {"message", "Authentication required"}}));
  // The resolved header user replaces a caller_id the client sent: a kept 999 would not match.
  const auto as_vic = call_as("vic", "user.permissions", {{"caller_id", 999}, {"user_id", id}});
  EXPECT_EQ(as_vic["result"], json::array()) << as_vic;
}

TEST_F(ProxyIdentity, ResolvedUsersAreCachedAndMissesAreNot) {
  EXPECT_EQ(call_as("late")["error"]["code"], -32002);
  const auto id = add_user("late@x.io", "late", "late");
  EXPECT_EQ(call_as("late")["result"], kPong);

  EXPECT_TRUE(store::users::remove(*store_conn(server_.database()), id));
  EXPECT_EQ(call_as("late")["result"], kPong);
  // Another key of the same, now deleted, user was never cached.
  EXPECT_EQ(call_as("late@x.io")["error"]["code"], -32002);
}

// After an administrator gives a first-visit account a new e-mail, its old name is free: the
// proxy header and the sign-in link no longer find the account by it, at once (the name was
// cached) and from the file (the external_id moved), and a newcomer with that name gets an
// account of their own.
TEST_F(ProxyIdentity, ARenamedAccountLeavesItsOldSignInNameBehind) {
  const auto admin = call_as("admin@corp.test", "user.me")["result"]["user"]["id"];
  const auto bob = call_as("bob@corp.test", "user.me")["result"]["user"]["id"];
  EXPECT_EQ(call_as("bob@corp.test", "user.permissions")["error"], nullptr);

  const json renamed =
      call_as("admin@corp.test", "user.update",
              {{"id", bob}, {"email", "robert@corp.test"}, {"alias", "robert"}})["result"];
  EXPECT_EQ(renamed["external_id"], "robert@corp.test");
  EXPECT_THAT(log_lines(server_.stdout_text(),
                        {"user's sign-in name moved to the new e-mail", "user_id=" + bob.dump()}),
              SizeIs(1));

  EXPECT_EQ(call_as("bob@corp.test", "user.permissions")["error"],
            permission_denied("bob@corp.test"));
  EXPECT_EQ(call_as("robert@corp.test", "user.me")["result"]["user"]["id"], bob);
  EXPECT_EQ(call_as("robert", "user.me")["result"]["user"]["id"], bob);

  // No link for the old name: nothing reaches the outbox.
  EXPECT_TRUE(
      server_.call("auth.request_magic_link", {{"email", "bob@corp.test"}}).contains("result"));
  EXPECT_FALSE(std::filesystem::exists(server_.data_dir() / "outbox" / "magic-links.jsonl"));

  const json newcomer = call_as("bob@corp.test", "user.me")["result"]["user"];
  EXPECT_NE(newcomer["id"], bob);
  EXPECT_NE(newcomer["id"], admin);
  const auto names = store::users::sign_in_names(*db::open_reader(server_.database()), bob);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->external_id, "robert@corp.test");
}

// A first visit takes its address's local part as alias only while nobody has that name; a name
// that two accounts have as e-mail or alias signs in neither, unless one has it as external_id.
TEST_F(ProxyIdentity, FirstVisitsShareNoAliasAndAnAmbiguousNameSignsInNobody) {
  const json first = call_as("bob@corp.test", "user.me")["result"]["user"];
  const json second = call_as("bob@other.test", "user.me")["result"]["user"];
  EXPECT_EQ(first["alias"], "bob");
  EXPECT_EQ(second["alias"], "");
  EXPECT_EQ(second["name"], "bob");
  EXPECT_EQ(call_as("bob", "user.me")["result"]["user"]["id"], first["id"]);
  EXPECT_EQ(call_as("bob@other.test", "user.me")["result"]["user"]["id"], second["id"]);

  add_user("ann@corp.test", "ann", "");
  add_user("ann@other.test", "ann", "");
  for (const std::string method : {"user.me", "user.permissions", "system.ping"}) {
    EXPECT_EQ(call_as("ann", method)["error"]["code"], -32001) << method;
  }
  EXPECT_THAT(log_lines(server_.stdout_text(),
                        {"proxy user name matches several users by e-mail or alias", "ann"}),
              SizeIs(3));
  const auto directory = store::users::directory(*db::open_reader(server_.database()));
  EXPECT_EQ(std::count_if(directory.begin(), directory.end(),
                          [](const store::DirectoryUser& user) {
                            return user.alias == "ann" || user.email == "ann";
                          }),
            2);

  // An external_id match still wins over any number of e-mail and alias matches.
  add_user("x@corp.test", "x", "ann");
  EXPECT_EQ(call_as("ann")["result"], kPong);
}

TEST_F(ProxyIdentity, DatabaseErrorIsInternalWithTraceId) {
  {
    // Only SQL can take the table away from under the server.
    auto db = open_db(server_.database());
    db.exec("ALTER TABLE users RENAME TO users_gone");
  }
  const auto first = call_as("ghost");
  const auto second = call_as("other");
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "e%04x", static_cast<unsigned>(server_.pid()) & 0xffffu);
  for (const auto& [response, number] : {std::pair{first, "0"}, std::pair{second, "1"}}) {
    SCOPED_TRACE(response.dump());
    ASSERT_TRUE(response.contains("error"));
    EXPECT_EQ(response["error"]["code"], -32603);
    EXPECT_EQ(response["error"]["message"], "Internal error — please retry or contact support");
    EXPECT_EQ(response["error"]["data"], json({{"trace_id", std::string(prefix) + number}}));
    EXPECT_EQ(response["id"], 1);
  }

  const auto log = server_.stdout_text();
  const auto db_errors = log_lines(log, {"ERROR", "DB error resolving caller_id"});
  ASSERT_THAT(db_errors, SizeIs(2)) << log;
  EXPECT_THAT(db_errors[0], HasSubstr("user=ghost"));
  EXPECT_THAT(db_errors[0], HasSubstr("error="));
  const auto internal =
      log_lines(log, {"WARN", "orvo_roduzoriri_server::rpc_error", "Internal RPC error"});
  ASSERT_THAT(internal, SizeIs(2)) << log;
  EXPECT_THAT(internal[0], HasSubstr("trace_id=" + std::string(prefix) + "0"));
  EXPECT_THAT(internal[0], HasSubstr("error="));
  EXPECT_THAT(log_lines(log, {"rpc.dispatch", "rpc.error_code=-32603"}), SizeIs(2));

  // Calls without a header do not touch the users table.
  EXPECT_EQ(server_.call("system.ping")["result"], kPong);
  // The metrics count users, so they fail the same way and are counted as errors.
  const auto metrics = server_.call("system.metrics");
  EXPECT_EQ(metrics["error"]["code"], -32603);
  EXPECT_EQ(metrics["error"]["data"]["trace_id"], std::string(prefix) + "2");
}

TEST(DevIdentity, HeaderHasNoEffect) {
  ServerProcess server;  // dev mode
  EXPECT_EQ(server.call("system.ping", 42, {{"X-Orvo-User", "ghost"}})["result"], kPong);
  const auto log = server.stdout_text();
  EXPECT_THAT(log_lines(log, {"DEBUG",
                              "auth_mode=dev — ignoring X-Orvo-User='ghost' (set "
                              "--auth-mode=proxy to honor it)"}),
              SizeIs(1))
      << log;
  // Arrays are only refused in proxy mode.
  EXPECT_EQ(rpc_raw(server, R"({"method":"system.ping","id":1,"params":[1]})")["result"], kPong);
}

TEST(DevIdentity, SeededUsersResolveInProxyModeAfterwards) {
  TempDir dir;
  { ServerProcess seeding(dev_with_fixtures(), &dir); }
  ServerProcess server(proxy_mode(), &dir);
  for (const std::string user : {"alice@orvo.test", "Bob", "dave@orvo.test"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(server.call("system.ping", json::object(), {{"X-Orvo-User", user}})["result"], kPong);
  }
  EXPECT_EQ(server.call("system.ping", json::object(), {{"X-Orvo-User", "bob"}})["error"]["code"],
            -32002);
}

}  // namespace
}  // namespace orvo::test
