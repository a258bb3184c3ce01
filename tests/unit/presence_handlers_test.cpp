// Presence and typing: what the handlers store, answer and announce.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/presence.hpp"
#include "unit/handler_fixture.hpp"
#include "util/time.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// These ids come back as bare numbers in the expected JSON, so `"user_id":2` is a call made as
// kBob. A call that names no caller acts as user 1.
constexpr std::uint64_t kAlice = 1, kBob = 2, kCarol = 3;

class PresenceHandlers : public test::HandlerTest {
 protected:
  // Reads the stored record itself, not a handler's answer. The result has three states: absent
  // (the field is not in the record), null (cleared) and an id. The lock is a temporary that ends
  // with the return statement, so later handler calls do not find it held.
  store::Nullable<std::int64_t> viewing_channel_of(std::uint64_t user) {
    return store::presence::get(*state_.db->lock(), user).viewing_channel_id;
  }
};

TEST_F(PresenceHandlers, TypingValidation) {
  // The match is case-sensitive: "Start" is refused although "start" is valid.
  EXPECT_EQ(error_of("typing.relay", {{"channel_id", 1}, {"kind", "Start"}}, kBob),
            (json{{"code", -32602},
                  {"data", {{"field", "kind"}, {"reason", "invalid"}}},
                  {"message", "invalid kind \"Start\"; expected 'start' or 'stop'"}}));
  EXPECT_EQ(error_of("typing.relay", {{"kind", "start"}}, kBob)["message"], "channel_id required");
  // `std::nullopt` as the caller means no authenticated identity. The parameters are valid here,
  // so the refusal comes from the missing caller alone.
  EXPECT_EQ(error_of("typing.relay", {{"channel_id", 1}, {"kind", "start"}}, std::nullopt)["code"],
            -32001);
  // Nobody listening, empty channel: still fine.
  EXPECT_EQ(call("typing.relay", {{"channel_id", 42}, {"kind", "start"}}, kBob)["ok"], true);
}

// Every subscriber gets, and the event ring holds, a copy of the name: it is cut to a display
// name's 100 characters, never inside one.
TEST_F(PresenceHandlers, TypingNameIsCutToADisplayName) {
  // The subscription must exist before the first call, or the event of that call would not be
  // there to read.
  const auto subscription = listen();
  const auto repeat = [](const std::string& unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  // Two code points in three bytes that count as one character, so a cut at 100 code points would
  // keep just 50 of them.
  const std::string e_acute = "e\xcc\x81";                      // e + combining acute
  // Two code points of four bytes each, again one character. A hundred flags take 800 bytes and
  // must pass uncut.
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";  // flag FR
  struct Case {
    std::string name;
    std::string delivered;
  };
  // The names mix sizes so that counting bytes or code points gives a wrong answer. In the fourth,
  // 99 two-byte letters and one flag make exactly 100 characters, so the flag stays whole and
  // "tail" goes. The last shows that spaces are kept: the name is cut, not trimmed.
  const std::vector<Case> cases{
      {std::string(2'000'000, 'a'), std::string(100, 'a')},
      {repeat(e_acute, 600'000), repeat(e_acute, 100)},
      {repeat(flag, 200'000), repeat(flag, 100)},
      {repeat("\xc3\xa9", 99) + flag + "tail", repeat("\xc3\xa9", 99) + flag},
      {repeat(flag, 100), repeat(flag, 100)},
      {"  Bob ", "  Bob "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 12));
    ASSERT_EQ(
        call("typing.relay", {{"channel_id", 1}, {"kind", "start"}, {"user_name", c.name}}, kBob),
        (json{{"ok", true}}));
    // Reading the frames also uses them up, which is why each round expects exactly one envelope
    // and not a growing list.
    const auto envelopes = frames(*subscription);
    ASSERT_EQ(envelopes.size(), 1u);
    // The longest delivered name is 100 flags, 800 bytes, which leaves under 200 for the rest of
    // the envelope. Without the cut the first name alone would bring 2,000,000 bytes.
    EXPECT_LT(envelopes[0].size(), 1000u);
    EXPECT_EQ(json::parse(envelopes[0])["event"], (json{{"type", "typing.start"},
                                                        {"channel_id", 1},
                                                        {"user_id", 2},
                                                        {"user_name", c.delivered}}));
  }
}

TEST_F(PresenceHandlers, PresenceWritesAreStoredAndAnnounced) {
  const auto subscription = listen();
  const json marked = call("presence.mark_connection", {{"online", true}});
  EXPECT_EQ(marked["status"], "online");
  // The time is set during the call and cannot be known beforehand, so it is taken from the answer
  // and pasted into the expected event. This also proves that answer and event carry the same
  // time.
  const std::string last_seen = marked["last_seen"];
  // Compared as raw text, unlike the parsed checks below, so the order of the keys and the list of
  // recipients are fixed too.
  EXPECT_EQ(
      frames(*subscription),
      std::vector<std::string>{
          R"({"recipients":[1,2,3,4],"event":{"type":"presence.update","user_id":1,"status":"online","last_seen":")" +
          last_seen + R"(","status_text":""}})"});

  // Each letter is two bytes, so this text is 200 bytes but 100 characters: the limit counts
  // characters.
  std::string hundred_wide;
  for (int i = 0; i < 100; ++i) hundred_wide += "\xc3\xa9";
  EXPECT_EQ(call("presence.set_status_text", {{"status_text", hundred_wide}})["status_text"],
            hundred_wide);
  const auto announced = frames(*subscription);
  ASSERT_EQ(announced.size(), 1u);
  // Setting the text sends the whole presence, with the status that mark_connection stored before.
  EXPECT_EQ(json::parse(announced[0])["event"]["status"], "online");
  EXPECT_EQ(json::parse(announced[0])["event"]["status_text"], hundred_wide);
  // One more letter makes 101 characters, the smallest length that is refused.
  EXPECT_EQ(error_of("presence.set_status_text", {{"status_text", hundred_wide + "e"}}),
            (json{{"code", -32602},
                  {"data", {{"field", "status_text"}, {"reason", "too_long"}}},
                  {"message", "status_text too long (max 100 chars)"}}));

  EXPECT_EQ(error_of("presence.mark_connection", {{"online", "true"}})["message"],
            "online: bool required");
  // The caller is user 1 and may not write the presence of user 2, although that user exists.
  EXPECT_EQ(error_of("presence.mark_connection", {{"user_id", 2}, {"online", true}})["message"],
            "user_id (2) does not match authenticated identity (1)");
  // Without an identity there is nothing to compare user_id with, so the call gets as far as
  // looking up the user.
  EXPECT_EQ(error_of("presence.mark_connection", {{"user_id", 77}, {"online", true}},
                     std::nullopt)["message"],
            "User 77 not found");
  EXPECT_TRUE(frames(*subscription).empty()) << "no event from the failed calls";

  // An update that leaves out status_text clears it: the hundred letters stored above become an
  // empty string, in the answer and in the event.
  const json cleared = call("presence.update", {{"status", "busy"}});
  EXPECT_EQ(cleared["status_text"], "");
  const auto after_update = frames(*subscription);
  ASSERT_EQ(after_update.size(), 1u);
  EXPECT_EQ(json::parse(after_update[0])["event"]["status_text"], "");
}

TEST_F(PresenceHandlers, ViewingTicketSetAndCleared) {
  const auto subscription = listen();
  // The same id has three names: ticket_id in the call and its answer, channel_id in the event,
  // viewing_channel_id in the stored record.
  EXPECT_EQ(call("presence.set_viewing_ticket", {{"ticket_id", 1}}, kCarol),
            (json{{"ticket_id", 1}, {"user_id", 3}}));
  EXPECT_EQ(call("presence.set_viewing_ticket", {{"ticket_id", nullptr}}, kCarol)["ticket_id"],
            nullptr);
  EXPECT_EQ(
      frames(*subscription),
      (std::vector<std::string>{
          R"({"recipients":[1,2,3,4],"event":{"type":"presence.viewing_channel","user_id":3,"channel_id":1}})",
          R"({"recipients":[1,2,3,4],"event":{"type":"presence.viewing_channel","user_id":3,"channel_id":null}})"}));
  // Clearing stores an explicit null and does not remove the field, so the state is null and not
  // absent.
  EXPECT_TRUE(viewing_channel_of(kCarol).is_null());
  EXPECT_EQ(error_of("presence.set_viewing_ticket", {{"ticket_id", 9}}, kCarol)["message"],
            "Ticket 9 not found");
}

// Who looks at a private ticket is told only to those who may read it: its members and whoever
// manages the workspace's channels. Someone who may not read it learns nothing and changes
// nothing, as with every other method.
TEST_F(PresenceHandlers, ViewingAPrivateTicketIsToldOnlyToItsReaders) {
  constexpr std::uint64_t kDave = 4;
  // Alice needs the permission only to set up the channel. It is revoked before anything is
  // announced, so her place among the recipients below does not rest on it.
  const auto maker = grant(kAlice, "channel_manage");
  const std::uint64_t secret =
      call("channel.create", {{"workspace_id", 1}, {"name", "secret"}, {"is_private", true}})["id"];
  call("channel.member.add", {{"channel_id", secret}, {"user_id", kBob}});
  revoke(maker);
  // Dave is never added as a member, so his id among the recipients comes from managing channels
  // in workspace 1.
  grant(kDave, "channel_manage", {1});

  const auto subscription = listen();
  const std::string viewing = R"(,"event":{"type":"presence.viewing_channel","user_id":)";
  const std::string at = R"(,"channel_id":)" + std::to_string(secret) + "}}";
  EXPECT_EQ(call("presence.set_viewing_ticket", {{"ticket_id", secret}}, kBob)["ticket_id"],
            secret);
  EXPECT_EQ(call("presence.set_viewing_ticket", {{"ticket_id", secret}}, kDave)["ticket_id"],
            secret);
  // Carol, user 3, is missing from both lists, though the public ticket in the test above was
  // announced to her as well.
  EXPECT_EQ(frames(*subscription),
            (std::vector<std::string>{R"({"recipients":[1,2,4])" + viewing + "2" + at,
                                      R"({"recipients":[1,2,4])" + viewing + "4" + at}));

  EXPECT_EQ(error_of("presence.set_viewing_ticket", {{"ticket_id", secret}}, kCarol),
            (json{{"code", -32002}, {"message", "not a channel member"}}));
  // Absent, not null: the refused call did not even write a cleared value.
  EXPECT_TRUE(viewing_channel_of(kCarol).is_absent());
  EXPECT_TRUE(frames(*subscription).empty());
  // An id without a channel answers as before.
  EXPECT_EQ(error_of("presence.set_viewing_ticket", {{"ticket_id", 999}}, kCarol)["message"],
            "Ticket 999 not found");
}

TEST_F(PresenceHandlers, UserInNoWorkspaceIsNotAnnounced) {
  grant(kAlice, "admin");
  const json user = call("user.create", {{"name", "Loner"}});
  const auto subscription = listen();
  // The call is made as the new user, who shares no workspace with anyone, so the write succeeds
  // but has no recipients.
  EXPECT_EQ(call("presence.mark_connection", {{"online", true}},
                 user["id"].get<std::uint64_t>())["status"],
            "online");
  EXPECT_TRUE(frames(*subscription).empty()) << "the presence change published nothing";
}

TEST_F(PresenceHandlers, PresenceListReportsStaleUsersOffline) {
  const auto seconds_ago = [](std::int64_t seconds) {
    return utc_text(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    seconds);
  };
  // One entry per user, in id order. 301 and 299 seconds lie on either side of the limit for being
  // stale. The other two are a user with no time at all and one whose text is not a time.
  const std::vector<std::optional<std::string>> last_seen{seconds_ago(301), seconds_ago(299),
                                                          std::nullopt, "soon"};
  {
    // The block gives the connection back before presence.list is called, so the handler does not
    // run while the test still holds it.
    auto conn = state_.db->lock();
    for (std::uint64_t user = 1; user <= last_seen.size(); ++user) {
      // The record is read, changed and saved whole, so fields the test does not touch, such as
      // the name checked below, survive.
      store::Presence record = store::presence::get(*conn, user);
      record.status = "online";
      if (last_seen[user - 1]) record.last_seen = last_seen[user - 1];
      store::presence::save(*conn, user, record);
    }
  }
  const json listed = call("presence.list", {{"workspace_id", 1}});
  ASSERT_EQ(listed.size(), 4u);
  std::vector<std::string> statuses;
  for (const auto& entry : listed) statuses.push_back(entry["status"]);
  // All four were stored as online. Too old (301 s) and no time at all are reported offline, while
  // the unreadable "soon" leaves the stored status standing.
  EXPECT_EQ(statuses, (std::vector<std::string>{"offline", "online", "offline", "online"}));
  EXPECT_EQ(listed[2]["last_seen"], nullptr);
  EXPECT_EQ(listed[0]["name"], "Alice");
  // An unknown workspace gives an empty list, not an error.
  EXPECT_EQ(call("presence.list", {{"workspace_id", 9}}), json::array());
  EXPECT_EQ(call("presence.list", json::object()).size(), 4u);
}

}  // namespace
}  // namespace orvo
