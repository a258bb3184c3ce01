// Federated users against the stand-in proxy: the merged listing, claiming a proxy user as a
// local row, and what each method does when the proxy is absent, failing or stalled.

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "helpers.hpp"
#include "proxy_process.hpp"
#include "server_process.hpp"
#include "tables/users.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Runs a server beside a proxy whose answers each test picks, calls the listing and claiming
// methods over the wire, and checks the replies against the users table and the server's log.
// ProxiedServer ties the parts together: both processes share one temporary directory, the proxy
// is started before the server, and rows go in and out through separate connections to the
// server's database file. Each test, and each case of the unusable-proxy test, builds its own
// setup, so row counts and log line counts start from nothing.
constexpr std::string_view kFederationWarn = " WARN orvo_roduzoriri_server::handlers::federation: ";
// Expected in the log line for the internal error that a refused claim ends in. That line comes on
// top of the federation warning, so one refusal is looked for twice in the log.
const std::string kUnverified = "orvo_proxy federation unavailable — cannot verify federated user";

// The id is JSON rather than an integer so that a test can pass 18446744073709551615, which no
// signed 64-bit value holds. Every field is filled in: the malformed case shows that one missing
// field, notes, makes the server reject the whole answer.
json proxy_user(json id, const std::string& username, const std::string& display_name) {
  return {{"id", std::move(id)}, {"username", username}, {"display_name", display_name},
          {"is_admin", false},   {"notes", ""},          {"created_at", "2024-05-06T07:08:09Z"}};
}

ProxyOptions answering(json users) {
  ProxyOptions options;
  options.users = std::move(users);
  return options;
}

// A server beside a stand-in proxy in one socket directory, or with no proxy at all.
struct ProxiedServer {
  // With nullopt no proxy is started, but the server still gets the same directory and so fails to
  // connect.
  explicit ProxiedServer(std::optional<ProxyOptions> proxy_options) {
    if (proxy_options) proxy.emplace(dir, std::move(*proxy_options));
    server.emplace(ServerOptions{}, &dir);
  }

  // A users row; nullopt columns are NULL. Plain SQL, as no store writes NULL names or records
  // that do not parse, which the directory must take as they come.
  std::int64_t add_user(std::optional<std::string> email, std::optional<std::string> alias,
                        std::optional<std::string> external_id, const std::string& data) {
    auto db = open_db(server->database());
    SQLite::Statement insert(
        db, "INSERT INTO users (email, alias, external_id, data) VALUES (?1, ?2, ?3, ?4)");
    // The order must match ?1 to ?3 in the SQL. SQLite counts parameters from 1, so email at i = 0
    // is bound as 1 and external_id at i = 2 as 3.
    const std::optional<std::string>* columns[] = {&email, &alias, &external_id};
    for (int i = 0; i < 3; ++i) {
      if (*columns[i]) {
        insert.bind(i + 1, **columns[i]);
      } else {
        // Binding without a value stores NULL, which keeps nullopt apart from an empty string: the
        // listing test uses both for external_id.
        insert.bind(i + 1);
      }
    }
    insert.bind(4, data);
    insert.exec();
    return db.getLastInsertRowid();
  }

  // Every user as [id, email, alias, external_id, record] (null for a NULL column), by id.
  json users_rows() {
    auto users = store::users::directory(*db::open_reader(server->database()));
    // Sorted here so that callers can index the rows: a row added later has the higher id and
    // comes after the earlier ones.
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    const auto column = [](const std::optional<std::string>& value) {
      return value ? json(*value) : json(nullptr);
    };
    json rows = json::array();
    for (const auto& user : users) {
      rows.push_back({user.id, column(user.email), column(user.alias), column(user.external_id),
                      user.record ? store::record_json(*user.record) : json(nullptr)});
    }
    return rows;
  }

  json available() { return server->call("collab.users.available")["result"]; }
  // A null leaves the parameter out of the call; any other JSON value is sent as it is, so a test
  // can pass a number. The whole reply is returned because callers look at both its result and its
  // error.
  json claim(const json& username) {
    json params = json::object();
    if (!username.is_null()) params["username"] = username;
    return server->call("collab.users.claim_federated", params);
  }

  // Declared first, so the directory exists before either process starts in it and is removed only
  // after both are gone. The server, declared last, is destroyed before the proxy.
  TempDir dir;
  std::optional<ProxyProcess> proxy;
  std::optional<ServerProcess> server;
};

// A proxy user is left out when its username equals a local email, alias or external id exactly,
// case included. Of the six, ids 1, 9 and 10 drop out that way; 7, 8 and the largest one remain,
// which gives the federated count of 3 beside 5 local rows.
TEST(Federation, ListsLocalUsersThenProxyUsersWithoutARowYet) {
  const json proxy_users = json::array({
      proxy_user(1, "alice@example.com", "Alice Liddell"),          // a local email
      proxy_user(7, "bob", "Bob B"),                                // local only as "Bob"
      proxy_user(8, "carol", ""),                                   // no display name
      proxy_user(9, "ext-dave", "Dave"),                            // a local external id
      proxy_user(json(18446744073709551615ULL), "Erin", "Erin E"),  // local only as "erin"
      proxy_user(10, "alias-frank", "Frank"),                       // a local alias
  });
  ProxiedServer setup(answering(proxy_users));
  const auto alice = setup.add_user("alice@example.com", "alice", std::nullopt,
                                    R"({"id":99,"local":false,"name":"Alice"})");
  // This text does not parse, so the expected entry has no name at all and takes the rest from the
  // columns.
  const auto bob = setup.add_user("x@y.z", "Bob", "", "not json");
  // The email in the record differs from the one in the column, to show which wins. The external
  // id stands only in the column, and that is enough to hide the proxy's user 9.
  const auto dave = setup.add_user("column@x.io", std::nullopt, "ext-dave",
                                   R"({"alias":null,"email":"stored@x.io"})");
  // Valid JSON but not an object: it is listed from the columns, just like a record that does not
  // parse.
  const auto frank = setup.add_user("", "alias-frank", std::nullopt, "[1,2]");
  const auto erin = setup.add_user("erin@x.io", "erin", "", "{}");

  // The comparison depends on order: local rows as they were inserted, then proxy users as the
  // proxy lists them. A proxy user's username fills both email and alias, and its numeric id fills
  // both id and external_id.
  const json expected_users = json::array({
      // The row id and `local` overwrite stored values; absent name keys come from the
      // columns, NULL as "".
      {{"id", alice},
       {"local", true},
       {"name", "Alice"},
       {"email", "alice@example.com"},
       {"alias", "alice"},
       {"external_id", ""}},
      {{"id", bob}, {"local", true}, {"email", "x@y.z"}, {"alias", "Bob"}, {"external_id", ""}},
      // Stored keys win over the columns, a stored null included.
      {{"id", dave},
       {"local", true},
       {"email", "stored@x.io"},
       {"alias", nullptr},
       {"external_id", "ext-dave"}},
      {{"id", frank},
       {"local", true},
       {"email", ""},
       {"alias", "alias-frank"},
       {"external_id", ""}},
      {{"id", erin},
       {"local", true},
       {"email", "erin@x.io"},
       {"alias", "erin"},
       {"external_id", ""}},
      {{"id", 7},
       {"name", "Bob B"},
       {"email", "bob"},
       {"alias", "bob"},
       {"external_id", 7},
       {"local", false}},
      {{"id", 8},
       {"name", ""},
       {"email", "carol"},
       {"alias", "carol"},
       {"external_id", 8},
       {"local", false}},
      {{"id", 18446744073709551615ULL},
       {"name", "Erin E"},
       {"email", "Erin"},
       {"alias", "Erin"},
       {"external_id", 18446744073709551615ULL},
       {"local", false}},
  });
  EXPECT_EQ(setup.available(), json({{"federated_available", true},
                                     {"federated_count", 3},
                                     {"local_count", 5},
                                     {"users", expected_users}}));
}

TEST(Federation, ClaimMakesOneLocalRowThatIsNoLongerFederated) {
  ProxiedServer setup(
      answering(json::array({proxy_user(7, "bob", "Bob B"), proxy_user(8, "carol", "")})));
  // The blank and the tab must be trimmed before the lookup, as the proxy lists only "bob".
  const json claimed = setup.claim(" bob\t");
  ASSERT_EQ(claimed["result"]["already_existed"], false) << claimed;
  const auto id = claimed["result"]["id"].get<std::int64_t>();

  const json rows = setup.users_rows();
  ASSERT_THAT(rows, SizeIs(1));
  // Username and display name go to different columns: the username to email and external_id, the
  // display name to alias. The second of the repeated claims below relies on this.
  EXPECT_EQ(rows[0][0], id);
  EXPECT_EQ(rows[0][1], "bob");
  EXPECT_EQ(rows[0][2], "Bob B");
  EXPECT_EQ(rows[0][3], "bob");
  json record = rows[0][4];
  // The time has a space between date and clock, so the proxy's own created_at, written with a T
  // and a Z, would not match.
  EXPECT_THAT(record.value("created_at", ""),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // The time differs from run to run; once it is taken out, the rest of the record can be compared
  // whole. That also proves that the proxy's id 7, notes and is_admin are not stored.
  record.erase("created_at");
  EXPECT_EQ(record, json({{"id", id},
                          {"name", "Bob B"},
                          {"email", "bob"},
                          {"alias", "Bob B"},
                          {"external_id", "bob"},
                          {"avatar_url", ""},
                          {"color", "#3b82f6"},
                          {"status", "offline"},
                          {"status_text", ""}}));

  // The stored external id now matches the proxy's "bob", so he is counted once, as local, and
  // only carol is left as federated.
  const json listing = setup.available();
  EXPECT_EQ(listing["local_count"], 1);
  EXPECT_EQ(listing["federated_count"], 1);
  EXPECT_EQ(listing["users"][0]["external_id"], "bob");
  EXPECT_EQ(listing["users"][1]["email"], "carol");

  // Known locally: answered from the table without asking the proxy.
  const auto asked = setup.proxy->requests().size();
  EXPECT_EQ(setup.claim("bob")["result"], json({{"already_existed", true}, {"id", id}}));
  // No proxy username reads "Bob B"; the claim finds the row by its alias.
  EXPECT_EQ(setup.claim("Bob B")["result"], json({{"already_existed", true}, {"id", id}}));
  EXPECT_EQ(setup.proxy->requests().size(), asked);

  // An empty display name falls back to the username for both name and alias.
  const json carol = setup.claim("carol");
  ASSERT_EQ(carol["result"]["already_existed"], false) << carol;
  const json carol_row = setup.users_rows()[1];
  EXPECT_EQ(carol_row[2], "carol");
  const json carol_record = carol_row[4];
  EXPECT_EQ(carol_record["name"], "carol");
  EXPECT_EQ(carol_record["alias"], "carol");
}

TEST(Federation, ClaimRefusesBadNamesAndNamesTheProxyDoesNotList) {
  ProxiedServer setup(answering(json::array({proxy_user(7, "bob", "Bob B")})));
  for (const json& username : {json(nullptr), json(""), json("  \n "), json(5), json({"bob"})}) {
    SCOPED_TRACE(username.dump());
    // A missing, blank or non-string name gets the JSON-RPC code for invalid parameters, unlike
    // the -32003 for a proper name that the proxy does not list.
    EXPECT_EQ(setup.claim(username)["error"],
              json({{"code", -32602}, {"message", "username required"}}));
  }
  // Case counts: the proxy knows "bob", not "Bob".
  for (const std::string name : {"zed", "Bob"}) {
    EXPECT_EQ(setup.claim(name)["error"],
              json({{"code", -32003},
                    {"message", "federated user '" + name + "' not found in orvo_proxy"}}));
  }
  // A name of any length is shown cut.
  EXPECT_EQ(setup.claim(std::string(100'000, 'z'))["error"]["message"],
            "federated user '" + std::string(200, 'z') + "…' not found in orvo_proxy");
  // None of the eight refused claims left a row behind.
  EXPECT_EQ(setup.users_rows(), json::array());
}

TEST(Federation, ConcurrentClaimsOfOneNameShareOneCompleteRow) {
  ProxiedServer setup(answering(json::array({proxy_user(7, "bob", "Bob B")})));
  // Declared after the setup, so if an assertion ends the test early, the futures are destroyed
  // first and wait for their calls while the server still runs.
  std::vector<std::future<json>> claims;
  for (int i = 0; i < 6; ++i) {
    // The explicit launch policy gives each claim a thread of its own. The default policy may put
    // a call off until get(), and then the claims could run one after another.
    claims.push_back(std::async(std::launch::async, [&] { return setup.claim("bob"); }));
  }
  std::optional<json> id;
  for (auto& claim : claims) {
    const json response = claim.get();
    ASSERT_TRUE(response.contains("result")) << response;
    // Whichever claim is read first sets the id that the others must repeat; which of them
    // inserted the row is left open.
    if (!id) id = response["result"]["id"];
    EXPECT_EQ(response["result"]["id"], *id);
  }
  const json rows = setup.users_rows();
  ASSERT_THAT(rows, SizeIs(1));
  // The record carries its own copy of the id, which must agree with the row's.
  EXPECT_EQ(rows[0][4]["id"], *id);
}

// Listing fails open, claiming fails closed, whatever is wrong with the proxy.
TEST(Federation, UnusableProxyListsLocalUsersAndRefusesClaims) {
  // The error text must turn up in both warnings of a case, the one for the listing and the one
  // for the claim.
  struct Case {
    std::string name;
    std::optional<ProxyOptions> proxy;
    std::string error;  // part of the warning's error field
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, "Connection error: Failed to connect to "},
      {"rpc error", ProxyOptions{.args = {"--error"}}, "RPC error -32001: directory offline"},
      {"http 404", ProxyOptions{.args = {"--http-404"}}, "Transport error: HTTP 404 Not Found"},
      {"malformed", ProxyOptions{.args = {"--drop-field", "notes"}},
       "Deserialization error: Failed to deserialize result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedServer setup(c.proxy);
    const auto local = add_user(*setup.server, "bob@x.io", "bob");

    const json listing = setup.available();
    // The failure shows only as this flag in an ordinary result, so a client still gets its local
    // users.
    EXPECT_EQ(listing["federated_available"], false);
    EXPECT_EQ(listing["federated_count"], 0);
    EXPECT_EQ(listing["local_count"], 1);
    EXPECT_THAT(listing["users"], SizeIs(1));
    // The log is read before the claim is made, so the single line counted here comes from the
    // listing.
    const auto listing_warnings =
        log_lines(setup.server->stdout_text(),
                  {kFederationWarn, "falling back to local users only", c.error});
    EXPECT_THAT(listing_warnings, SizeIs(1));

    // alice@example.com is a proxy user in every mode that answers at all.
    const json refused = setup.claim("alice@example.com");
    // An internal error, not the -32003 of an unknown user: the proxy gave no usable answer, so
    // nothing is known about the name.
    EXPECT_EQ(refused["error"]["code"], -32603) << refused;
    EXPECT_THAT(log_lines(setup.server->stdout_text(),
                          {kFederationWarn, "refusing to materialise unverified user", c.error,
                           "username=alice@example.com"}),
                SizeIs(1));
    EXPECT_THAT(log_lines(setup.server->stdout_text(), {"Internal RPC error", kUnverified}),
                SizeIs(1));
    // Only the row added at the start is there; the refused claim wrote nothing.
    EXPECT_THAT(setup.users_rows(), SizeIs(1));

    // A local name needs no proxy.
    EXPECT_EQ(setup.claim("bob")["result"], json({{"already_existed", true}, {"id", local}}));
  }
}

TEST(Federation, StalledProxyIsCutOffAfterThreeSecondsWithoutHoldingTheDatabase) {
  ProxiedServer setup(ProxyOptions{.args = {"--stall"}});
  // The first row of an empty table gets id 1.
  ASSERT_EQ(
      store::users::create(*store_conn(setup.server->database()),
                           store::read_record<store::User>(stored_user(1, "local", "local@x.io")))
          .id,
      1);

  const auto started = Clock::now();
  // The two calls run side by side, so their three-second limits overlap and both end after about
  // 3 s. One after the other they would need 6 s and miss the 5 s bound below.
  auto listing = std::async(std::launch::async, [&] { return setup.available(); });
  auto claim = std::async(std::launch::async, [&] { return setup.claim("alice@example.com"); });
  // Both calls are waiting for the proxy now; the database stays free for everybody else.
  std::this_thread::sleep_for(300ms);
  // If a waiting call held the database, this read would be stuck for the rest of its limit, about
  // 2.7 s after the pause of 0.3 s, and would miss the 1 s bound.
  const auto read_started = Clock::now();
  const json others = setup.server->call("user.list");
  EXPECT_LT(Clock::now() - read_started, 1s);
  EXPECT_THAT(others["result"], SizeIs(1)) << others;

  const json listed = listing.get();
  const json refused = claim.get();
  const auto elapsed = Clock::now() - started;
  // The lower bound shows that the calls really waited for the proxy instead of failing at once.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(listed["federated_available"], false);
  EXPECT_EQ(listed["local_count"], 1);
  EXPECT_EQ(refused["error"]["code"], -32603) << refused;
  // One warning for the listing and one for the claim.
  EXPECT_THAT(log_lines(setup.server->stdout_text(),
                        {kFederationWarn, "orvo_proxy federation timed out after 3s"}),
              SizeIs(2));
  EXPECT_THAT(setup.users_rows(), SizeIs(1));
}

}  // namespace
}  // namespace orvo::test
