#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fanout/event_bus.hpp"
#include "fanout/fanout.hpp"

namespace orvo {
namespace {

using nlohmann::json;

TEST(UserEvent, WireFormsKeepDeclaredOrder) {
  const json message{{"id", 5}, {"channel_id", 1}, {"content", "hi"}};
  const std::vector<std::pair<UserEvent, std::string>> cases{
      {UserEvent::message_created(message),
       R"({"type":"message.created","message":{"channel_id":1,"content":"hi","id":5}})"},
      {UserEvent::message_updated(message),
       R"({"type":"message.updated","message":{"channel_id":1,"content":"hi","id":5}})"},
      {UserEvent::message_deleted(5, 1), R"({"type":"message.deleted","message_id":5,"channel_id":1})"},
      {UserEvent::message_pin_updated(5, 1, true),
       R"({"type":"message.pin_updated","message_id":5,"channel_id":1,"pinned":true})"},
      {UserEvent::typing_start(12, 2, "Alice"),
       R"({"type":"typing.start","channel_id":12,"user_id":2,"user_name":"Alice"})"},
      {UserEvent::typing_stop(12, 2), R"({"type":"typing.stop","channel_id":12,"user_id":2})"},
      {UserEvent::presence_update(2, "online", std::nullopt, std::nullopt),
       R"({"type":"presence.update","user_id":2,"status":"online","last_seen":null})"},
      {UserEvent::presence_update(2, "offline", "2025-03-01 14:05:09", "away"),
       R"({"type":"presence.update","user_id":2,"status":"offline","last_seen":"2025-03-01 14:05:09","status_text":"away"})"},
      {UserEvent::presence_viewing_channel(2, std::nullopt),
       R"({"type":"presence.viewing_channel","user_id":2,"channel_id":null})"},
      {UserEvent::read_updated(2, 3, 40), R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":40})"},
      {UserEvent::read_updated(2, 3, std::nullopt),
       R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":null})"},
      {UserEvent::channel_added(json{{"name", "n"}, {"id", 3}}), R"({"type":"channel.added","channel":{"id":3,"name":"n"}})"},
      {UserEvent::channel_updated(json{{"id", 3}}), R"({"type":"channel.updated","channel":{"id":3}})"},
      {UserEvent::channel_removed(3), R"({"type":"channel.removed","channel_id":3})"},
      {UserEvent::channel_member_left(3, 4), R"({"type":"channel.member_left","channel_id":3,"user_id":4})"},
      {UserEvent::channel_archived(3, "2025-03-01 14:05:09"),
       R"({"type":"channel.archived","channel_id":3,"archived_at":"2025-03-01 14:05:09"})"},
  };
  for (const auto& [event, wire] : cases) EXPECT_EQ(event.wire().dump(), wire);
  EXPECT_EQ(serialize_envelope({2, 3, 7, 3}, UserEvent::typing_stop(12, 2)),
            R"({"recipients":[2,3,7,3],"event":{"type":"typing.stop","channel_id":12,"user_id":2}})");
}

Frame frame(int n) { return std::make_shared<const std::string>(std::to_string(n)); }

TEST(EventBus, SubscribersSeeOnlyLaterFramesInOrder) {
  EventBus bus(4);
  EXPECT_FALSE(bus.has_subscribers());
  bus.publish(frame(0));  // nobody listening: dropped
  int wakes = 0;
  auto subscription = bus.subscribe([&] { ++wakes; });
  EXPECT_TRUE(bus.has_subscribers());
  std::vector<Frame> out;
  EXPECT_EQ(subscription->take(out, 10), 0u);
  EXPECT_TRUE(out.empty());
  bus.publish(frame(1));
  bus.publish(frame(2));
  EXPECT_EQ(wakes, 1) << "woken once, when it was waiting";
  EXPECT_EQ(subscription->take(out, 10), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], "1");
  EXPECT_EQ(*out[1], "2");
  subscription.reset();
  EXPECT_FALSE(bus.has_subscribers());
}

TEST(EventBus, LaggingSubscriberSkipsToOldestRetained) {
  EventBus bus(4);
  auto subscription = bus.subscribe([] {});
  for (int i = 0; i < 10; ++i) bus.publish(frame(i));
  std::vector<Frame> out;
  EXPECT_EQ(subscription->take(out, 10), 6u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(subscription->take(out, 2), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], "6");
  out.clear();
  EXPECT_EQ(subscription->take(out, 10), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1], "9");
}

}  // namespace
}  // namespace orvo
