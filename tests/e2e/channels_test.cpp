// Channels and their ticket aliases over the wire: records, memberships, rights and events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "events_client.hpp"
#include "helpers.hpp"
#include "server_process.hpp"
#include "tables/channels.hpp"

namespace orvo::test {
namespace {

using nlohmann::json;

// Every check runs under both vocabularies: "channel" and "ticket".
class Channels : public ::testing::TestWithParam<std::string> {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts its own server and ids are
  // predictable: the seeded channel has id 1 and the first channel a test creates gets id 2.
  Channels() : server_(dev_with_fixtures()) {}
  // The verb may hold a dot of its own: under the "ticket" parameter, "member.add" becomes
  // "ticket.member.add". The caller travels as caller_id in the params, so no header is sent here.
  json call(const std::string& verb, json params) {
    return server_.call(GetParam() + "." + verb, std::move(params));
  }
  std::unique_ptr<EventsClient> subscribe() { return subscribe_events(server_); }
  // Checks that must not rest on the server's replies read the database file directly. The caller
  // owns the connection, which closes with the returned pointer.
  std::unique_ptr<db::Conn> reader() { return db::open_reader(server_.database()); }
  // The user ids and roles of the channel's memberships whose user has a row, in row order.
  json member_roles(std::uint64_t channel) {
    // It has to start as an empty array: a default json is null, and a channel without members
    // would then not compare equal to json::array().
    json listed = json::array();
    for (const auto& member : store::channels::members(*reader(), channel)) {
      // The braces make one two-element array per member, so a channel whose sole listed member is
      // its creator 3 gives [[3,"admin"]].
      listed.push_back({member.membership.user_id.value(), member.membership.role.value()});
    }
    return listed;
  }
  // The audit trail is only ever appended to; its rows are all there is to read.
  json activity_rows(const std::string& sql) {
    // Rows come back as arrays of column values in SELECT order, so a test that expects several
    // rows needs its own ORDER BY.
    auto db = open_db(server_.database());
    return query_rows(db, sql);
  }

  ServerProcess server_;
};

TEST_P(Channels, SeededChannelAndValidation) {
  const json general = result(call("get", {{"id", 1}}));
  EXPECT_EQ(general["name"], "general");
  EXPECT_EQ(general["kind"], "channel");
  EXPECT_EQ(general["created_by"], 1);
  EXPECT_EQ(general["archived_at"], nullptr);
  // An id sent as a string is not converted: "5" gets the same kind of refusal as a missing field,
  // not a lookup of channel 5.
  EXPECT_EQ(error(call("get", {{"id", "5"}}))["message"], "id required");
  // The text says "Ticket" under both vocabularies, since this one expectation holds for both
  // parameters.
  EXPECT_EQ(error(call("get", {{"id", 77}}))["message"], "Ticket 77 not found");
  EXPECT_EQ(error(call("create", {{"workspace_id", 1}, {"name", " "}}))["message"],
            "field `name`: must not be empty");
  // Looking for a conversation that does not exist is a success with a null result, not an error.
  EXPECT_EQ(call("find_dm", {{"user_a", 1}, {"user_b", 2}, {"caller_id", 1}})["result"], nullptr);
}

// The peers 0, 7, 7 show the clean-up of the list: 0 is dropped, the repeated 7 counts once, and
// caller 3 is added, which leaves members 3 and 7. The subscription is opened before the channel
// is created so that its event can be read afterwards.
TEST_P(Channels, DirectMessageGetsPeersAndIsAnnounced) {
  auto events = subscribe();
  const json dm = result(call("create", {{"workspace_id", 1},
                                         {"name", "3 and 7"},
                                         {"kind", "dm"},
                                         {"peer_ids", {0, 7, 7}},
                                         {"caller_id", 3},
                                         {"created_by", 9}}));
  EXPECT_EQ(dm["created_by"], 3) << "the caller is the creator";
  const std::uint64_t id = dm["id"];
  // User 7 has no row, so the member list leaves it out; the membership is there all the same.
  EXPECT_EQ(member_roles(id), json::parse(R"([[3,"admin"]])"));
  {
    // The membership table is asked directly because the role list cannot show user 7. The peer is
    // a plain member; only the creator holds the admin role.
    auto conn = reader();
    EXPECT_TRUE(store::channels::is_member(*conn, id, 7));
    EXPECT_FALSE(store::channels::is_admin(*conn, id, 7));
    EXPECT_FALSE(store::channels::is_member(*conn, id, 0));
  }
  const json announced = json::parse(*events->next());
  EXPECT_EQ(announced["recipients"], json::parse("[3,7]"));
  EXPECT_EQ(announced["event"]["type"], "channel.added");
  EXPECT_EQ(announced["event"]["channel"], dm);

  // The pair is given in the reverse order, 7 then 3, and still finds the conversation that 3
  // opened.
  EXPECT_EQ(result(call("find_dm", {{"user_a", 7}, {"user_b", 3}, {"caller_id", 7}}))["id"],
            dm["id"]);
  const json listed = result(call("list", {{"workspace_id", 1}}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].contains("members"));
  EXPECT_EQ(listed[1]["members"], json::parse("[3,7]"));

  // A group conversation gets no peers and is not announced.
  const json group = result(
      call("create", {{"workspace_id", 1}, {"name", "g"}, {"kind", "group"}, {"peer_ids", {5}}}));
  // An empty role list alone would prove little, as it leaves out users without a row. The loop
  // below therefore asks for the membership of user 5 itself, in each listed channel.
  EXPECT_EQ(member_roles(group["id"]), json::array());
  {
    auto conn = reader();
    for (const auto& channel : store::channels::list(*conn, 1, std::nullopt)) {
      EXPECT_FALSE(store::channels::is_member(*conn, channel.id.value(), 5)) << *channel.id;
    }
  }
  // The event of the direct message was already read above, so one arriving within this wait could
  // only come from the group.
  EXPECT_FALSE(events->next(200));
}

// With neither caller_id nor created_by there is nobody to enter as creator or member, yet the
// creation is still logged. The log query has no WHERE clause, so it also shows that starting and
// seeding the server logged nothing.
TEST_P(Channels, CreateWithoutCreatorAddsNobody) {
  const json channel = result(call("create", {{"workspace_id", 1}, {"name", "quiet"}}));
  EXPECT_EQ(channel["created_by"], nullptr);
  EXPECT_EQ(channel["description"], "");
  EXPECT_EQ(channel["is_private"], false);
  EXPECT_EQ(channel["created_at"], channel["updated_at"]);
  EXPECT_EQ(member_roles(2), json::array());
  EXPECT_EQ(activity_rows("SELECT action, workspace_id, data FROM activity_log"),
            json::parse(
                R"([["channel.create",1,"{\"id\":2,\"kind\":\"channel\",\"name\":\"quiet\"}"]])"));
}

// Events are read in the order of the requests, so each one has to be taken off the stream before
// the next is checked. The steps build on each other: the channel is updated, archived, and then
// deleted while archived.
TEST_P(Channels, UpdateArchiveDeleteAreAnnounced) {
  auto events = subscribe();
  const json updated = result(call("update", {{"id", 1}, {"description", "All hands"}}));
  EXPECT_EQ(updated["description"], "All hands");
  const json announced = json::parse(*events->next());
  EXPECT_EQ(announced["recipients"], json::parse("[1,2,3,4]"));
  EXPECT_EQ(announced["event"]["channel"], updated);
  // An update that names no field still succeeds, is announced and is logged with an empty
  // "changed" list. Its event is read and dropped here; otherwise the archive check below would
  // get it instead.
  result(call("update", {{"id", 1}}));
  events->next();
  EXPECT_EQ(
      activity_rows("SELECT data FROM activity_log WHERE action = 'channel.update' ORDER BY id"),
      json::parse(
          R"([["{\"changed\":[\"description\"],\"id\":1}"],["{\"changed\":[],\"id\":1}"]])"));

  const json archived = result(call("archive", {{"id", 1}}));
  EXPECT_EQ(json::parse(*events->next())["event"],
            (json{{"type", "channel.archived"},
                  {"channel_id", 1},
                  {"archived_at", archived["archived_at"]}}));
  // The seeded channel is the only one in the workspace, so archiving it empties the list.
  EXPECT_EQ(result(call("list", {{"workspace_id", 1}})), json::array());

  EXPECT_EQ(result(call("delete", {{"id", 1}})), (json{{"deleted", true}}));
  // The comparison is on the raw text, which fixes the order of the fields as well. The recipients
  // are still the four members, although the channel itself is gone by now.
  EXPECT_EQ(*events->next(),
            R"({"recipients":[1,2,3,4],"event":{"type":"channel.removed","channel_id":1}})");
  EXPECT_EQ(error(call("delete", {{"id", 1}}))["message"], "Ticket 1 not found");
  // The memberships stay in the file.
  EXPECT_EQ(member_roles(1).size(), 4u);
}

TEST_P(Channels, Memberships) {
  auto events = subscribe();
  // Bob (2) becomes a member as a peer. The creation event is dropped so that the next one read
  // belongs to the public channel below.
  const json dm = result(call(
      "create",
      {{"workspace_id", 1}, {"name", "dm"}, {"kind", "dm"}, {"peer_ids", {2}}, {"caller_id", 1}}));
  events->next();
  // Bob is already inside this conversation, but the refusal depends on the channel's kind and on
  // user_id equalling caller_id, as the message says.
  EXPECT_EQ(error(call("member.add",
                       {{"channel_id", dm["id"]}, {"user_id", 2}, {"caller_id", 2}}))["message"],
            "Cannot self-add to dm channel " + std::to_string(dm["id"].get<int>()) +
                ": user_id matches caller_id");

  // A workspace member may join a public channel; a second add changes nothing.
  const json channel =
      result(call("create", {{"workspace_id", 1}, {"name", "open"}, {"caller_id", 1}}));
  const json added =
      result(call("member.add", {{"channel_id", channel["id"]}, {"user_id", 2}, {"caller_id", 2}}));
  EXPECT_EQ(added["role"], "member");
  const json announced = json::parse(*events->next());
  // Only the user who was added is told; Alice, already a member, is not among the recipients.
  EXPECT_EQ(announced["recipients"], json::parse("[2]"));
  EXPECT_EQ(announced["event"]["type"], "channel.added");
  // The reply carries the requested role, "admin", while the stored row keeps "member". That is
  // why the checks below read the role from the database and not from the reply.
  const json again = result(
      call("member.add",
           {{"channel_id", channel["id"]}, {"user_id", 2}, {"caller_id", 1}, {"role", "admin"}}));
  EXPECT_EQ(again["role"], "admin");
  EXPECT_FALSE(events->next(200)) << "no event for an existing member";
  const std::string id = std::to_string(channel["id"].get<int>());
  EXPECT_THAT(member_roles(channel["id"]), ::testing::Contains(json::parse(R"([2,"member"])")));
  EXPECT_FALSE(store::channels::is_admin(*reader(), channel["id"], 2));

  const json listed = result(call("member.list", {{"channel_id", channel["id"]}}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["user_name"], "Bob");

  // Dave (4) is not a member, so nothing is removed and no event is sent: the next one read below
  // already belongs to Bob's removal.
  EXPECT_EQ(result(call("member.remove",
                        {{"channel_id", channel["id"]}, {"user_id", 4}, {"caller_id", 1}})),
            (json{{"removed", false}}));
  EXPECT_EQ(result(call("member.remove",
                        {{"channel_id", channel["id"]}, {"user_id", 2}, {"caller_id", 2}})),
            (json{{"removed", true}}));
  // One removal sends two events in a fixed order: first the user who left learns that the channel
  // is gone for him, then the remaining members learn who left.
  EXPECT_EQ(*events->next(),
            R"({"recipients":[2],"event":{"type":"channel.removed","channel_id":)" + id + "}}");
  EXPECT_EQ(*events->next(),
            R"({"recipients":[1],"event":{"type":"channel.member_left","channel_id":)" + id +
                R"(,"user_id":2}})");
  // An unknown channel gives -32603, JSON-RPC's internal error, and not the -32002 used for
  // denials elsewhere.
  EXPECT_EQ(
      error(call("member.add", {{"channel_id", 999}, {"user_id", 2}, {"caller_id", 1}}))["code"],
      -32603);
}

// Each TEST_P above runs twice, once per value. A new check must therefore hold under both names,
// including the wording of its error messages.
INSTANTIATE_TEST_SUITE_P(BothNames, Channels, ::testing::Values("channel", "ticket"));

// Proxy mode: real callers, real rights. Users come from the fixtures of a dev-mode start.
class ChannelAccess : public ::testing::Test {
 protected:
  // The data is made through a dev-mode server, where caller_id in the params names the caller.
  // The inner block ends that server before the proxy-mode one starts on the same directory, so
  // the two do not run on one database at once.
  void SetUp() override {
    {
      ServerProcess first(dev_with_fixtures(), &dir_);
      // A private channel of Alice (1) and Bob (2); Carol (3) and Dave (4) are outside.
      private_ = first.call("channel.create", {{"workspace_id", 1},
                                               {"name", "secret"},
                                               {"is_private", true},
                                               {"caller_id", 1}})["result"]["id"];
      first.call("channel.member.add",
                 {{"channel_id", private_}, {"user_id", 2}, {"caller_id", 1}});
      dm_ = first.call("channel.create", {{"workspace_id", 1},
                                          {"name", "dm"},
                                          {"kind", "dm"},
                                          {"peer_ids", {2}},
                                          {"caller_id", 1}})["result"]["id"];
    }
    server_ = std::make_unique<ServerProcess>(proxy_mode(), &dir_);
  }
  json call(const std::string& method, json params, const std::string& who) {
    return server_->call(method, std::move(params), {{"X-Orvo-User", who + "@orvo.test"}});
  }

  // Declared before server_, so it is destroyed after it: the directory must outlast the process
  // that works in it.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  json private_;
  json dm_;
};

TEST_F(ChannelAccess, RestrictedChannelsAreVisibleOnlyInside) {
  EXPECT_EQ(result(call("channel.get", {{"id", private_}}, "bob"))["name"], "secret");
  // The table mixes both vocabularies and both restricted kinds. The last entry names no channel:
  // Carol is refused because she is neither of the two users she asks about.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"channel.get", {{"id", private_}}},
           {"ticket.get", {{"id", dm_}}},
           {"channel.member.list", {{"channel_id", private_}}},
           {"channel.find_dm", {{"user_a", 1}, {"user_b", 2}}}}) {
    EXPECT_EQ(error(call(method, params, "carol")),
              (json{{"code", -32002}, {"message", "not a channel member"}}))
        << method;
  }
  // Carol's list holds just the public channel, without an error for what is left out. Bob's holds
  // three: the public one, the private one and the direct message.
  EXPECT_EQ(result(call("channel.list", {{"workspace_id", 1}}, "carol")).size(), 1u);
  EXPECT_EQ(result(call("channel.list", {{"workspace_id", 1}}, "bob")).size(), 3u);
  EXPECT_EQ(result(call("channel.find_dm", {{"user_a", 1}, {"user_b", 2}}, "bob"))["id"], dm_);

  // Managing channels in the workspace opens them.
  grant_right(*server_, 50, 3, "channel_manage", {1});
  EXPECT_EQ(result(call("channel.get", {{"id", private_}}, "carol"))["name"], "secret");
  EXPECT_EQ(result(call("channel.list", {{"workspace_id", 1}}, "carol")).size(), 3u);
}

// The steps depend on their order: Alice makes Dave an admin of the private channel, and only that
// lets him remove Bob later on. Refused membership changes name 'channel.update' as the lacking
// permission, not the method that was called.
TEST_F(ChannelAccess, RightsAndRoles) {
  EXPECT_EQ(error(call("channel.create", {{"workspace_id", 1}, {"name", "x"}}, "carol"))["message"],
            "caller '3' lacks permission for 'channel.create'");
  EXPECT_EQ(error(call("channel.update", {{"id", 1}, {"name", "y"}}, "carol"))["message"],
            "caller '3' lacks permission for 'channel.update'");
  // Outsiders cannot join a private channel; a plain member cannot hand out roles.
  EXPECT_EQ(error(call("channel.member.add", {{"channel_id", private_}, {"user_id", 3}},
                       "carol"))["message"],
            "caller '3' lacks permission for 'channel.update'");
  EXPECT_EQ(
      error(call("channel.member.add",
                 {{"channel_id", private_}, {"user_id", 4}, {"role", "admin"}}, "bob"))["message"],
      "caller '2' lacks permission for 'channel.update'");
  EXPECT_EQ(
      result(call("channel.member.add",
                  {{"channel_id", private_}, {"user_id", 4}, {"role", "admin"}}, "alice"))["role"],
      "admin");
  // The fixtures already put Carol in channel 1, so this repeats an existing membership and is
  // still answered with her id.
  EXPECT_EQ(
      result(call("channel.member.add", {{"channel_id", 1}, {"user_id", 3}}, "carol"))["user_id"],
      3);
  // Removing someone else needs the channel's admin role.
  EXPECT_EQ(error(call("channel.member.remove", {{"channel_id", private_}, {"user_id", 1}},
                       "bob"))["message"],
            "caller '2' lacks permission for 'channel.update'");
  EXPECT_EQ(result(call("channel.member.remove", {{"channel_id", private_}, {"user_id", 2}},
                        "dave"))["removed"],
            true);

  grant_right(*server_, 50, 3, "channel_manage", {1});
  // The right covers workspace 1 only, so the same request for workspace 2 is refused below. The
  // created_by of 4 gives way to the real caller, 3.
  const json created = result(
      call("channel.create", {{"workspace_id", 1}, {"name", "ops"}, {"created_by", 4}}, "carol"));
  EXPECT_EQ(created["created_by"], 3);
  EXPECT_EQ(
      error(call("channel.create", {{"workspace_id", 2}, {"name", "ops"}}, "carol"))["message"],
      "caller '3' lacks permission for 'channel.create'");
}

// Rules that deny an outsider treat a membership they cannot read as none; only reading a
// restricted channel's contents fails instead.
TEST_F(ChannelAccess, UnreadableMembershipCountsAsNone) {
  // The message has to be sent while the memberships can still be read; after the drop, sending to
  // this channel is refused.
  const json message =
      result(call("message.send", {{"channel_id", private_}, {"content", "hi"}}, "alice"))["id"];
  // Only SQL can take the table away from under the server.
  exec_sql(*server_, "DROP TABLE channel_members");
  struct Case {
    std::string who;
    std::string method;
    json params;
    json error;
  };
  const auto denied = [](const std::string& message) {
    return json{{"code", -32002}, {"message", message}};
  };
  // The last two cases are Alice's, who created the channel and wrote the message. Neither fact
  // stands in for the membership.
  const std::vector<Case> cases{
      // Bob is a member, but without the rows nothing shows it: only a right would let him in.
      {"bob",
       "channel.member.add",
       {{"channel_id", private_}, {"user_id", 4}},
       denied("caller '2' lacks permission for 'channel.update'")},
      {"bob",
       "message.send",
       {{"channel_id", private_}, {"content", "hi"}},
       denied("caller '2' lacks permission for 'message.send'")},
      {"alice", "message.pin", {{"id", message}}, denied("not a channel member")},
      {"alice", "message.unpin", {{"id", message}}, denied("not a channel member")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(call(c.method, c.params, c.who)), c.error) << c.method;
  }
  // The same missing table gives an internal error here instead of a denial, so a failed read is
  // not passed off as "not a channel member".
  EXPECT_EQ(error(call("channel.get", {{"id", private_}}, "bob"))["code"], -32603);
}

}  // namespace
}  // namespace orvo::test
