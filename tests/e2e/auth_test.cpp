// Magic-link sign-in end to end: issuing tokens into the outbox, redeeming them once, expiry,
// binding the overlay device a token was redeemed from, and whoami.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/magic_links.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "util/unicode.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// The tests expect this one answer for an unknown, replaced, used or expired token, so a caller
// cannot tell these cases apart.
const json kInvalidToken = {{"code", -32002}, {"message", "invalid or expired magic-link token"}};
// Logged when the token has reached the outbox; the failure test checks that it is missing when
// the write does not succeed.
constexpr std::string_view kIssued = "auth: magic-link issued (token written to the outbox)";

// Whole seconds, the unit in which expiry times are stored. Tests read it before and after a call
// and expect the server's time to fall between the two.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `lstat` does not follow a symbolic link, so the mode belongs to the path itself. The mask drops
// the file type bits. A missing path gives 0, which matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Proxy mode, so that nothing but the pipeline's own resolution gives a call an identity; the
// overlay listener on ::1 stands in for a device's address.
class MagicLink : public ::testing::Test {
 protected:
  MagicLink() : server_(options()) {}

  // Static because it runs while `server_` is still being constructed.
  static ServerOptions options() {
    ServerOptions options;
    options.args = {"--auth-mode", "proxy", "--ostrale-bind", "[::1]:0"};
    return options;
  }

  // These read and write the file itself: they plant roles (including ones no call gives), and no
  // store operation lists a user's tokens,
  // reads the verification stamp or a binding's times, or moves an expiry, and the checks that a
  // refused request changed nothing compare whole tables.
  std::int64_t add_user(const std::string& email, const std::string& alias,
                        const std::string& external_id, const std::string& role = "customer") {
    // `?1` appears twice in the statement, so one bind fills both the email column and the JSON
    // record. The row id must be read from the same connection that did the insert.
    auto db = open_db(server_.database());
    SQLite::Statement insert(db,
                             "INSERT INTO users (email, alias, external_id, role, data) "
                             "VALUES (?1, ?2, ?3, ?4, json_object('email', ?1))");
    insert.bind(1, email);
    insert.bind(2, alias);
    insert.bind(3, external_id);
    insert.bind(4, role);
    insert.exec();
    return db.getLastInsertRowid();
  }

  // The stored tokens of one user, oldest first: digest, requester, expiry.
  json tokens_of(std::int64_t id) {
    auto db = open_db(server_.database());
    return query_rows(db,
                      "SELECT token_hash, requester, expires_at FROM sign_in_tokens "
                      "WHERE user_id = " +
                          std::to_string(id) + " ORDER BY id");
  }

  json verified_at(std::int64_t id) {
    auto db = open_db(server_.database());
    return query_rows(db,
                      "SELECT email_verified_at FROM users WHERE id = " + std::to_string(id))[0][0];
  }

  void sql(const std::string& statement) {
    auto db = open_db(server_.database());
    db.exec(statement);
  }

  std::filesystem::path outbox() const {
    return server_.data_dir() / "outbox" / "magic-links.jsonl";
  }

  // A missing file cannot be opened and gives an empty list, the same as an empty file. A test
  // that must tell the two apart checks for the file itself.
  std::vector<std::string> outbox_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(outbox());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A null `email` means the member is left out of the request. Other values, such as the number
  // 5, are sent as they are, so type checks can be tested too.
  json request(const json& email) {
    json params = json::object();
    if (!email.is_null()) params["email"] = email;
    return server_.call("auth.request_magic_link", params);
  }

  // The token the operator would find for the latest request.
  std::string issue(const std::string& email) {
    // The response does not contain the token, so it is taken from the outbox, where the newest
    // entry is the last line. An empty outbox records a failure and returns an empty string,
    // because ASSERT cannot be used in a function with a result.
    const json response = request(email);
    EXPECT_TRUE(response.contains("result")) << response;
    const auto lines = outbox_lines();
    if (lines.empty()) {
      ADD_FAILURE() << "nothing in the outbox";
      return {};
    }
    return json::parse(lines.back())["token"].get<std::string>();
  }

  // Sent over the Unix socket, so redeeming a token this way has no device address to bind. A null
  // `token` is left out, as in `request`.
  json consume(const json& token) {
    json params = json::object();
    if (!token.is_null()) params["token"] = token;
    return server_.call("auth.consume_magic_link", params);
  }

  int tcp_port() {
    // The port is looked up once, on first use; 0 marks it as not yet known.
    if (port_ == 0) port_ = port_of(wait_tcp_addr(server_));
    return port_;
  }

  // A call from the device at ::1, without any header.
  json tcp_call(const std::string& method, const json& params = json::object()) {
    // The envelope is built by hand because `server_.call` does not go through the TCP listener.
    // With no header sent, the peer address is what can identify the caller.
    const json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto http = HttpClient::tcp("::1", tcp_port());
    return http.post_rpc(body.dump()).json();
  }

  ServerProcess server_;
  int port_ = 0;
};

TEST_F(MagicLink, RequestPutsTheTokenInTheOutboxOnly) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  const auto before = unix_seconds();
  const json response = request("ann@x.io");
  const auto after = unix_seconds();
  ASSERT_TRUE(response.contains("result")) << response;
  const json& result = response["result"];
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result["token_logged"], true);
  const auto expires_at = result["expires_at"].get<std::int64_t>();
  EXPECT_THAT(expires_at, AllOf(Ge(before + 900), Le(after + 900)));

  const auto lines = outbox_lines();
  ASSERT_THAT(lines, SizeIs(1));
  const json line = json::parse(lines[0]);
  const std::string token = line.value("token", "");
  EXPECT_THAT(token, MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(
      line,
      json(
          {{"email", "ann@x.io"}, {"expires_at", expires_at}, {"token", token}, {"user_id", ann}}));
  EXPECT_EQ(lines[0], line.dump());  // compact, members in name order
  EXPECT_EQ(mode_of(outbox()), 0600u);
  EXPECT_EQ(mode_of(outbox().parent_path()), 0700u);

  // Only the digest is kept.
  EXPECT_EQ(tokens_of(ann), json::array({{hash_token(token), "rpc.sock", expires_at}}));
  EXPECT_EQ(verified_at(ann), nullptr);

  const std::string log = server_.stdout_text();
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(
      log_lines(log, {" INFO orvo_roduzoriri_server::handlers::auth: ", kIssued, "email=ann@x.io",
                      "user_id=" + std::to_string(ann), "expires_at=" + std::to_string(expires_at),
                      "delivered_to=" + outbox().string()}),
      SizeIs(1));
}

// The answer is the same whoever the address belongs to; matching is exact after trimming.
TEST_F(MagicLink, RequestMatchesEmailAliasOrExternalIdExactly) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  // This alias and external id have the form of an address because the request refuses text that
  // does not. A plain alias such as `bo` would not get as far as the lookup.
  const auto bo = add_user("bo@x.io", "bo@alias.io", "bo@ext.io");
  struct Case {
    std::string email;
    std::optional<std::int64_t> user;
  };
  const std::vector<Case> cases{
      {"  ann@x.io\t", ann},
      {"bo@alias.io", bo},
      {"bo@ext.io", bo},
      {"ANN@x.io", std::nullopt},
      {"nobody@x.io", std::nullopt},
      {"ops@localhost", std::nullopt},  // no dotted-domain rule here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const auto lines_before = outbox_lines().size();
    auto db = open_db(server_.database());
    // A snapshot of whole rows, so that a change to any column of any user shows up when an
    // unknown address is tried.
    const json users_before = query_rows(db, "SELECT * FROM users ORDER BY id");
    const auto before = unix_seconds();
    const json response = request(c.email);
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["result"]["token_logged"], true);
    EXPECT_THAT(response["result"]["expires_at"].get<std::int64_t>(),
                AllOf(Ge(before + 900), Le(unix_seconds() + 900)));

    const auto lines = outbox_lines();
    if (c.user) {
      ASSERT_THAT(lines, SizeIs(lines_before + 1));
      const json line = json::parse(lines.back());
      EXPECT_EQ(line["user_id"], *c.user);
      EXPECT_EQ(line["email"], std::string(trim_white_space(c.email)));
    } else {
      EXPECT_THAT(lines, SizeIs(lines_before));
      EXPECT_EQ(query_rows(db, "SELECT * FROM users ORDER BY id"), users_before);
      EXPECT_THAT(log_lines(server_.stdout_text(),
                            {"auth: magic-link requested for unknown email (response shape "
                             "unchanged to prevent enumeration)",
                             "email=" + c.email}),
                  SizeIs(1));
    }
  }
}

// A flood of requests for one address would replace its pending link each time and grow the
// outbox: the sixth in 15 minutes is refused and changes nothing, whether the address belongs
// to anybody or not (the refusal must not tell), and however its case and blanks are written.
TEST_F(MagicLink, SixthRequestForAnAddressIsRefusedAndWritesNothing) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  struct Case {
    std::vector<std::string> earlier;
    std::string sixth;  // the address exactly, as a user would send it
  };
  const std::vector<Case> cases{
      {{"ann@x.io", "ANN@x.io", " Ann@X.IO\t", "aNN@x.io", "\nann@x.io "}, "  ann@x.io "},
      {{"nobody@x.io", "NOBODY@x.io", " Nobody@X.IO\t", "noBODY@x.io", "\nnobody@x.io "},
       "  nobody@x.io "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sixth);
    for (const auto& email : c.earlier) ASSERT_TRUE(request(email).contains("result")) << email;
    auto db = open_db(server_.database());
    const json users_before = query_rows(db, "SELECT * FROM users ORDER BY id");
    const json tokens_before = query_rows(db, "SELECT * FROM sign_in_tokens ORDER BY id");
    const auto outbox_before = outbox_lines();

    // For ann, this one would push out one of her links without the limit.
    const json refused = request(c.sixth);
    ASSERT_TRUE(refused.contains("error")) << refused;
    const auto retry_after_ms = refused["error"]["data"].value("retry_after_ms", std::uint64_t{0});
    EXPECT_THAT(retry_after_ms, AllOf(Ge(1u), Le(900'000u)));
    // The same answer whether or not the address belongs to anybody.
    EXPECT_EQ(
        refused["error"],
        json({{"code", -32005},
              {"data", {{"retry_after_ms", retry_after_ms}}},
              {"message", "Rate limited — retry in " + std::to_string(retry_after_ms) + " ms"}}));

    EXPECT_EQ(query_rows(db, "SELECT * FROM users ORDER BY id"), users_before);
    EXPECT_EQ(query_rows(db, "SELECT * FROM sign_in_tokens ORDER BY id"), tokens_before);
    EXPECT_EQ(outbox_lines(), outbox_before);
  }
  // Only the two exact spellings of her address found her.
  EXPECT_THAT(tokens_of(ann), SizeIs(2));
  // Another address has an allowance of its own.
  EXPECT_TRUE(request("bo@x.io").contains("result"));
}

// A stranger on the TCP listener asking for bob's links neither ends the one bob asked for
// through the proxy nor spends bob's allowance: each requester has tokens and a budget of its own.
TEST_F(MagicLink, StrangerOnTcpNeitherEndsNorSpendsTheProxysLinks) {
  const auto bob = add_user("bob@x.io", "bob", "ext-bob");
  const std::string bobs = issue("bob@x.io");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tcp_call("auth.request_magic_link", {{"email", "bob@x.io"}}).contains("result"))
        << i;
  }
  const auto strangers = outbox_lines();
  EXPECT_EQ(tcp_call("auth.request_magic_link", {{"email", "bob@x.io"}})["error"]["code"], -32005);

  const std::string bobs_next = issue("bob@x.io");
  EXPECT_EQ(consume(bobs)["result"]["user_id"], bob);
  // Signing in ends every link of the user, whoever asked for it.
  EXPECT_EQ(consume(bobs_next)["error"], kInvalidToken);
  for (std::size_t i = 1; i < strangers.size(); ++i) {
    EXPECT_EQ(consume(json::parse(strangers[i])["token"])["error"], kInvalidToken) << i;
  }
}

TEST_F(MagicLink, ParametersAreChecked) {
  const json email_required = {{"code", -32602},
                               {"data", {{"field", "email"}, {"reason", "missing"}}},
                               {"message", "email required"}};
  const json email_invalid = {{"code", -32602},
                              {"data", {{"field", "email"}, {"reason", "invalid_format"}}},
                              {"message", "email is not a valid address"}};
  const json token_required = {{"code", -32602},
                               {"data", {{"field", "token"}, {"reason", "missing"}}},
                               {"message", "token required"}};
  // A missing member, a value of another type and a blank string are all reported as `missing`;
  // the format check applies to what remains after trimming.
  for (const json& email : {json(nullptr), json(5), json(" \t\n"), json("")}) {
    SCOPED_TRACE(email.dump());
    EXPECT_EQ(request(email)["error"], email_required);
  }
  for (const json& email : {json("no-at-sign"), json("a@"), json("@x.io"), json("a b@x.io")}) {
    SCOPED_TRACE(email.dump());
    EXPECT_EQ(request(email)["error"], email_invalid);
  }
  for (const json& token : {json(nullptr), json(42), json(""), json("  \n")}) {
    SCOPED_TRACE(token.dump());
    EXPECT_EQ(consume(token)["error"], token_required);
  }
  // There is no format error for tokens. Text that could not be a token gets the same refusal as
  // one that is no longer valid.
  EXPECT_EQ(consume("not a token at all")["error"], kInvalidToken);
  // The outbox is created with the first issued token, so refused requests must leave no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(outbox()));
}

// A user who asks again before a link arrives may use any of the newest three; the first one
// used ends them all.
TEST_F(MagicLink, NewestThreeTokensWorkUntilOneIsUsed) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann", "support");
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(issue("ann@x.io"));
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 4u);
  EXPECT_EQ(consume(tokens[0])["error"], kInvalidToken);

  const auto before = unix_seconds();
  const json accepted = consume("  " + tokens[2] + "\n");
  EXPECT_EQ(accepted["result"],
            json({{"email_verified", true}, {"role", "support"}, {"user_id", ann}}))
      << accepted;
  EXPECT_EQ(tokens_of(ann), json::array());
  EXPECT_THAT(verified_at(ann).get<std::int64_t>(), AllOf(Ge(before), Le(unix_seconds())));

  for (const auto& token : {tokens[1], tokens[2], tokens[3]}) {
    EXPECT_EQ(consume(token)["error"], kInvalidToken);
  }
  // Not over the overlay listener: no device to bind.
  auto db = open_db(server_.database());
  EXPECT_EQ(query_rows(db, "SELECT * FROM device_bindings"), json::array());
}

TEST_F(MagicLink, ConcurrentConsumesOfOneTokenAdmitOne) {
  add_user("ann@x.io", "ann", "ext-ann");
  const std::string token = issue("ann@x.io");
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 4; ++i) {
    // `std::launch::async` gives each call its own thread; a deferred call would run one at a time
    // inside `get()`. The captured references stay valid because the loop below waits for every
    // call.
    calls.push_back(std::async(std::launch::async, [&] { return consume(token); }));
  }
  int accepted = 0;
  for (auto& call : calls) {
    const json response = call.get();
    if (response.contains("result")) {
      ++accepted;
    } else {
      EXPECT_EQ(response["error"], kInvalidToken);
    }
  }
  // Checking the token and clearing it must act as one step in the server. If two calls could both
  // read the digest before either cleared it, more than one would be accepted.
  EXPECT_EQ(accepted, 1);
}

// The stored expiry is set directly: a token is good through its expiry second.
TEST_F(MagicLink, ExpirySecondIsStillAccepted) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  std::optional<json> accepted;
  for (int attempt = 0; attempt < 5 && !accepted; ++attempt) {
    const std::string token = issue("ann@x.io");
    // Start early in a second so that the whole exchange fits in it.
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 5ms);
    const auto second = unix_seconds();
    sql("UPDATE sign_in_tokens SET expires_at = " + std::to_string(second));
    const json response = consume(token);
    if (unix_seconds() == second) accepted = response;  // the server's clock read `second` too
  }
  ASSERT_TRUE(accepted) << "no attempt fitted in one second";
  EXPECT_EQ(accepted->value("result", json())["user_id"], ann) << *accepted;
}

// An expired token goes when it is presented; the user's other links stay.
TEST_F(MagicLink, ExpiredTokenIsRefusedAndCleared) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  const std::string token = issue("ann@x.io");
  const std::string later = issue("ann@x.io");
  // Issued 901 seconds ago: one second past its expiry.
  sql("UPDATE sign_in_tokens SET expires_at = " + std::to_string(unix_seconds() - 1) +
      " WHERE token_hash = '" + hash_token(token) + "'");
  EXPECT_EQ(consume(token)["error"], kInvalidToken);
  const json left = tokens_of(ann);
  ASSERT_THAT(left, SizeIs(1));
  EXPECT_EQ(left[0][0], hash_token(later));
  EXPECT_EQ(verified_at(ann), nullptr);
  EXPECT_EQ(consume(later)["result"]["user_id"], ann);
}

TEST_F(MagicLink, ConsumeFromADeviceBindsAndRepointsItsAddress) {
  const auto one = add_user("one@x.io", "one", "one");
  const auto two = add_user("two@x.io", "two", "two", "support");
  const json anonymous = {
      {"authenticated", false}, {"device_addr", nullptr}, {"role", nullptr}, {"user_id", nullptr}};
  // `auth.whoami` answers an unknown caller with nulls instead of an error. The device address is
  // null as well until the address is bound.
  EXPECT_EQ(tcp_call("auth.whoami")["result"], anonymous);

  // First sign-in from ::1: a new binding.
  const std::string token_one = issue("one@x.io");
  const auto before = unix_seconds();
  EXPECT_EQ(tcp_call("auth.consume_magic_link", {{"token", token_one}})["result"],
            json({{"email_verified", true}, {"role", "customer"}, {"user_id", one}}));
  auto db = open_db(server_.database());
  const json first = query_rows(db, "SELECT * FROM device_bindings");
  ASSERT_THAT(first, SizeIs(1));
  EXPECT_EQ(first[0][0], "::1");
  EXPECT_EQ(first[0][1], one);
  // Columns are taken by position. The binding time and the one after it start out equal for a new
  // row.
  EXPECT_THAT(first[0][3].get<std::int64_t>(), AllOf(Ge(before), Le(unix_seconds())));
  EXPECT_EQ(first[0][3], first[0][4]);
  // Now cached as user one.
  EXPECT_EQ(tcp_call("auth.whoami")["result"], json({{"authenticated", true},
                                                     {"device_addr", "::1"},
                                                     {"role", "customer"},
                                                     {"user_id", one}}));

  // Signing in as another user from the same device re-points it and drops the cached
  // identity; the first binding time stays.
  db.exec("UPDATE device_bindings SET bound_at = 1");
  const std::string token_two = issue("two@x.io");
  EXPECT_EQ(tcp_call("auth.consume_magic_link", {{"token", token_two}})["result"]["user_id"], two);
  // `bound_at` was set to 1 beforehand, a time the server would not write itself. Finding 1 here
  // shows that the existing row was updated and not replaced by a new one.
  const json second = query_rows(db,
                                 "SELECT ostrale_addr, user_id, device_label, bound_at FROM "
                                 "device_bindings");
  EXPECT_EQ(second, json::array({json::array({"::1", two, nullptr, 1})}));
  EXPECT_EQ(tcp_call("auth.whoami")["result"], json({{"authenticated", true},
                                                     {"device_addr", "::1"},
                                                     {"role", "support"},
                                                     {"user_id", two}}));
  // An ordinary method must see the new user as well, not just `auth.whoami`.
  EXPECT_EQ(tcp_call("user.me")["result"]["user"]["email"], "two@x.io");

  EXPECT_THAT(server_.stdout_text(), AllOf(Not(HasSubstr(token_one)), Not(HasSubstr(token_two))));
}

TEST_F(MagicLink, WhoamiOverTheProxySocket) {
  const auto admin = add_user("root@x.io", "root", "root", "admin");
  // `Admin` differs from `admin` only in case, which is enough for the role to be reported as
  // `customer`.
  const auto odd = add_user("odd@x.io", "odd", "odd", "Admin");
  EXPECT_EQ(server_.call("auth.whoami")["result"], json({{"authenticated", false},
                                                         {"device_addr", nullptr},
                                                         {"role", nullptr},
                                                         {"user_id", nullptr}}));
  // The Unix socket has no device behind it, so `device_addr` stays null even for an authenticated
  // caller.
  EXPECT_EQ(server_.call("auth.whoami", json::object(), {{"X-Orvo-User", "root"}})["result"],
            json({{"authenticated", true},
                  {"device_addr", nullptr},
                  {"role", "admin"},
                  {"user_id", admin}}));
  // Only the exact role text names a role.
  EXPECT_EQ(server_.call("auth.whoami", json::object(), {{"X-Orvo-User", "odd"}})["result"],
            json({{"authenticated", true},
                  {"device_addr", nullptr},
                  {"role", "customer"},
                  {"user_id", odd}}));
}

// A role given by an administrator holds from the user's next call on, though the user's
// identity was cached by the call before.
TEST_F(MagicLink, ARoleGivenHoldsFromTheUsersNextCall) {
  const auto boss = add_user("boss@x.io", "boss", "boss");
  const auto agent = add_user("agent@x.io", "agent", "agent");
  grant_right(server_, 50, boss, "admin");
  const auto role_of = [&](const char* who) {
    return server_.call("auth.whoami", json::object(), {{"X-Orvo-User", who}})["result"]["role"];
  };
  EXPECT_EQ(role_of("agent"), "customer");
  EXPECT_EQ(server_.call("user.role.set", {{"user_id", agent}, {"role", "support"}},
                         {{"X-Orvo-User", "boss"}})["result"],
            json({{"role", "support"}, {"user_id", agent}}));
  EXPECT_EQ(role_of("agent"), "support");
  EXPECT_EQ(server_.call("user.role.set", {{"user_id", boss}, {"role", "customer"}},
                         {{"X-Orvo-User", "agent"}})["error"]["code"],
            -32002);
  EXPECT_EQ(role_of("boss"), "customer");
}

TEST_F(MagicLink, OutboxModesAreTightenedAndEarlierLinesKept) {
  add_user("ann@x.io", "ann", "ext-ann");
  const auto dir = outbox().parent_path();
  std::filesystem::create_directories(dir);
  std::ofstream(outbox()) << "earlier\n";
  // Wide permissions are set explicitly, because the process umask may have narrowed those given
  // at creation. Issuing a token must then tighten both the existing directory and the existing
  // file.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::permissions(outbox(), std::filesystem::perms(0666));

  const std::string token = issue("ann@x.io");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(outbox()), 0600u);
  const auto lines = outbox_lines();
  // The old line is still first, so the token was appended and the file not rewritten.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_THAT(lines[1], HasSubstr(token));
}

// An outbox that cannot be written costs the operator the link, not the caller an answer that
// would differ from an unknown address's.
TEST_F(MagicLink, OutboxFailureOnlyWarns) {
  const auto ann = add_user("ann@x.io", "ann", "ext-ann");
  const auto dir = outbox().parent_path();
  const auto elsewhere = server_.root() / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"outbox is a file", [&] { std::ofstream(dir) << "x"; }},
      {"outbox file is a symbolic link",
       [&] {
         std::filesystem::create_directories(dir);
         std::ofstream(elsewhere) << "x";
         std::filesystem::create_symlink(elsewhere, outbox());
       }},
      {"outbox file is a directory", [&] { std::filesystem::create_directories(outbox()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    c.plant();
    const auto warnings_before =
        log_lines(server_.stdout_text(), {"magic-link outbox write failed"}).size();
    const json response = request("ann@x.io");
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["result"]["token_logged"], true);
    const auto warnings = log_lines(
        server_.stdout_text(),
        {" WARN orvo_roduzoriri_server::handlers::auth: ", "magic-link outbox write failed",
         "error=", "path=" + outbox().string()});
    EXPECT_THAT(warnings, SizeIs(warnings_before + 1));
    EXPECT_THAT(tokens_of(ann), Not(IsEmpty()));
  }
  EXPECT_EQ(read_file(elsewhere), "x");
  EXPECT_THAT(log_lines(server_.stdout_text(), {kIssued}), IsEmpty());
}

}  // namespace
}  // namespace orvo::test
