// What handlers announce: their events come back with their result, recipients already read in
// the same hold of the lock as the change, and are published only when the call succeeds.

#include <string>
#include <utility>
#include <vector>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

struct Announced {
  std::string type;
  std::vector<std::uint64_t> recipients;
  bool operator==(const Announced&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Announced& announced) {
  out << announced.type << " to [";
  for (const auto id : announced.recipients) out << ' ' << id;
  return out << " ]";
}

class HandlerEvents : public test::HandlerTest {
 protected:
  std::vector<Announced> announced(const HandlerResult& result) {
    std::vector<Announced> all;
    for (const auto& publication : result.events) {
      all.push_back({std::string(publication.event.type()), publication.recipients});
    }
    return all;
  }
};

TEST_F(HandlerEvents, RecipientsAreReadWithTheChange) {
  grant(1, "channel_manage");
  const auto subscription = listen();
  struct Case {
    const char* method;
    json params;
    std::vector<Announced> expected;
  };
  const std::vector<Case> cases{
      {"message.send", {{"channel_id", 1}, {"content", "hi"}}, {{"message.created", {1, 2, 3, 4}}}},
      {"channel.create",
       {{"workspace_id", 1}, {"name", "a dm"}, {"kind", "dm"}, {"peer_ids", {3}}},
       {{"channel.added", {1, 3}}}},
      {"channel.create", {{"workspace_id", 1}, {"name", "plain"}}, {}},
      // The one who leaves hears of it alone; the others, read after the removal, hear who left.
      {"channel.member.remove",
       {{"channel_id", 1}, {"user_id", 2}},
       {{"channel.removed", {2}}, {"channel.member_left", {1, 3, 4}}}},
      {"read.mark", {{"channel_id", 1}}, {{"read.updated", {1}}}},
      // Members are read before the row goes: afterwards a channel has none.
      {"channel.delete", {{"id", 1}}, {{"channel.removed", {1, 3, 4}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(announced(run(c.method, c.params)), c.expected);
  }
}

TEST_F(HandlerEvents, NothingIsRecordedWhileNobodyListens) {
  EXPECT_TRUE(run("message.send", {{"channel_id", 1}, {"content", "hi"}}).events.empty());
  EXPECT_TRUE(run("typing.relay", {{"channel_id", 1}, {"kind", "start"}}).events.empty());
}

TEST_F(HandlerEvents, PublishedOnlyWhenTheCallSucceeds) {
  const auto subscription = listen();
  // Dave may not archive the channel: nothing is written and nothing announced.
  EXPECT_EQ(error_of("channel.archive", {{"id", 1}}, 4)["message"],
            "caller '4' lacks permission for 'channel.archive'");
  EXPECT_TRUE(frames(*subscription).empty());

  call("typing.relay", {{"channel_id", 1}, {"kind", "stop"}}, 2);
  EXPECT_EQ(
      frames(*subscription),
      std::vector<std::string>{
          R"({"recipients":[1,2,3,4],"event":{"type":"typing.stop","channel_id":1,"user_id":2}})"});
}

TEST_F(HandlerEvents, ListedMessagesComeAsText) {
  call("message.send", {{"channel_id", 1}, {"content", "hi"}});
  const HandlerResult listed = run("message.list", {{"channel_id", 1}});
  ASSERT_TRUE(std::holds_alternative<PreserializedText>(listed.value));
  const json messages = json::parse(std::get<PreserializedText>(listed.value).text);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "hi");
}

}  // namespace
}  // namespace orvo
