// Channels whose rows plain SQL wrote: what the handlers answer from them and write back. The
// channel rows are in shapes no store writes (a text workspace id, a number for a name, records
// that do not parse), so SQL plants them; their memberships are ordinary ones.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/channels.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBob = 2, kCarol = 3, kDave = 4;

class ChannelHandlers : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Channel 7 of workspace 1 names its workspace as text and its name as a number, and keeps
    // a member no record names.
    exec(R"sql(INSERT INTO channels (id, workspace_id, data) VALUES
                 (7, 1, '{"archived_at":null,"id":7,"name":5,"topic":{"pins":[3]},"workspace_id":"1"}'))sql");
    answers_follow_document_ = false;
  }

  void add_member(std::int64_t channel, std::uint64_t user) {
    store::ChannelMember membership;
    membership.channel_id = channel;
    membership.user_id = static_cast<std::int64_t>(user);
    ASSERT_TRUE(store::channels::add_member(*state_.db->lock(), membership));
  }

  const json stored_ = json::parse(
      R"({"archived_at":null,"id":7,"name":5,"topic":{"pins":[3]},"workspace_id":"1"})");
};

TEST_F(ChannelHandlers, UpdateAndArchiveKeepWhatTheRecordDoesNotName) {
  // Only a manager of workspace 1 may change channel 7: its text workspace id still scopes it.
  grant(kBob, "channel_manage", {1});
  EXPECT_EQ(call("channel.get", {{"id", 7}}), stored_);

  const json updated = call("channel.update", {{"id", 7}, {"description", "Notes"}}, kBob);
  json expected = stored_;
  expected["description"] = "Notes";
  expected["updated_at"] = updated.value("updated_at", json());
  EXPECT_TRUE(expected["updated_at"].is_string());
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(call("channel.get", {{"id", 7}}), expected);

  const json archived = call("ticket.archive", {{"id", 7}}, kBob);
  ASSERT_TRUE(archived.value("archived_at", json()).is_string());
  expected["archived_at"] = archived["archived_at"];
  expected["updated_at"] = archived["updated_at"];
  EXPECT_EQ(archived, expected);
  EXPECT_EQ(call("channel.get", {{"id", 7}}), expected);
}

TEST_F(ChannelHandlers, ListShowsLiveChannelsTheCallerMaySee) {
  exec(R"sql(
    INSERT INTO channels (id, workspace_id, data, created_at) VALUES
      (20, 2, '{"archived_at":5,"id":20}', '2025-01-01'),
      (21, 2, '{"archived_at":null,"id":21,"kind":7}', '2025-01-02'),
      (22, 2, 'not json', '2025-01-01'),
      (23, 2, '[23]', '2025-01-01'),
      (24, 2, '{"id":24,"kind":"group_dm"}', '2025-01-01'),
      (25, 2, '{"id":25,"is_private":true}', '2025-01-03');
  )sql");
  add_member(24, kCarol);
  add_member(25, kCarol);
  // A stamp of any type archives; a kind that is no text is a plain channel's, without members.
  EXPECT_EQ(call("channel.list", {{"workspace_id", 2}}, kCarol),
            json::parse(R"([{"id":24,"kind":"group_dm","members":[3]},
                            {"archived_at":null,"id":21,"kind":7},
                            {"id":25,"is_private":true}])"));
  EXPECT_EQ(call("channel.list", {{"workspace_id", 2}}, kDave),
            json::parse(R"([{"archived_at":null,"id":21,"kind":7}])"));
  EXPECT_EQ(call("channel.list", {{"workspace_id", 2}, {"member_of", kCarol}}, kCarol),
            json::parse(R"([{"id":24,"kind":"group_dm","members":[3]},
                            {"id":25,"is_private":true}])"));
}

TEST_F(ChannelHandlers, MembershipsAreStoredAndListedAsRecords) {
  const json added = call("channel.member.add", {{"channel_id", 7}, {"user_id", kBob}}, kBob);
  ASSERT_TRUE(added.value("joined_at", json()).is_string());
  EXPECT_EQ(added, (json{{"channel_id", 7},
                         {"joined_at", added["joined_at"]},
                         {"muted", false},
                         {"role", "member"},
                         {"user_id", kBob}}));
  {
    auto conn = state_.db->lock();
    const auto members = store::channels::members(*conn, 7);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(store::record_json(members[0].membership), added);
  }

  // A membership that does not parse (only SQL can plant one) still lists its user, as a member
  // without a record.
  exec(R"sql(INSERT INTO channel_members (channel_id, user_id, data) VALUES (7, 3, '{broken'))sql");
  json bob = added;
  bob["user_name"] = "Bob";
  EXPECT_EQ(call("channel.member.list", {{"channel_id", 7}}),
            json::array({bob, json{{"user_name", "Carol"}}}));
}

TEST_F(ChannelHandlers, FindDmAnswersTheStoredRecord) {
  exec(R"sql(
    INSERT INTO channels (id, workspace_id, data) VALUES
      (30, 1, '{"id":30,"kind":"dm","peers_note":[2,3]}');
  )sql");
  add_member(30, kBob);
  add_member(30, kCarol);
  EXPECT_EQ(call("channel.find_dm", {{"user_a", kCarol}, {"user_b", kBob}}, kBob),
            json::parse(R"({"id":30,"kind":"dm","peers_note":[2,3]})"));
  EXPECT_EQ(call("channel.find_dm", {{"user_a", kCarol}, {"user_b", kDave}}, kDave), nullptr);
  // A record SQLite cannot read is no conversation of theirs.
  exec(R"sql(UPDATE channels SET data = '{"kind":"dm",' WHERE id = 30)sql");
  EXPECT_EQ(call("channel.find_dm", {{"user_a", kCarol}, {"user_b", kBob}}, kBob), nullptr);
}

}  // namespace
}  // namespace orvo
