/*
 * Tests how an event becomes text and how text frames reach subscribers. Events are written with a
 * fixed member order, and the bus keeps published frames in one ring bounded both by count and by
 * bytes. Each subscription reads at its own pace through take(), which either reports how many
 * frames it lost or hands out frames, so catching up after a loss takes a second call. The tests
 * run on one thread, which makes the counts exact.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_bus.hpp"
#include "events/fanout.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Compares exact text. An event's own members keep their declared order with the type first, while
// a nested message or channel has its keys sorted, since nlohmann::json stores them that way. An
// empty last_seen is written as null, but an empty status_text is left out.
TEST(UserEvent, WireFormsKeepDeclaredOrder) {
  const json message{{"id", 5}, {"channel_id", 1}, {"content", "hi"}};
  const std::vector<std::pair<UserEvent, std::string>> cases{
      {UserEvent::message_created(message),
       R"({"type":"message.created","message":{"channel_id":1,"content":"hi","id":5}})"},
      {UserEvent::message_updated(message),
       R"({"type":"message.updated","message":{"channel_id":1,"content":"hi","id":5}})"},
      {UserEvent::message_deleted(5, 1),
       R"({"type":"message.deleted","message_id":5,"channel_id":1})"},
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
      {UserEvent::read_updated(2, 3, 40),
       R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":40})"},
      {UserEvent::read_updated(2, 3, std::nullopt),
       R"({"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":null})"},
      {UserEvent::channel_added(json{{"name", "n"}, {"id", 3}}),
       R"({"type":"channel.added","channel":{"id":3,"name":"n"}})"},
      {UserEvent::channel_updated(json{{"id", 3}}),
       R"({"type":"channel.updated","channel":{"id":3}})"},
      {UserEvent::channel_removed(3), R"({"type":"channel.removed","channel_id":3})"},
      {UserEvent::channel_member_left(3, 4),
       R"({"type":"channel.member_left","channel_id":3,"user_id":4})"},
      {UserEvent::channel_archived(3, "2025-03-01 14:05:09"),
       R"({"type":"channel.archived","channel_id":3,"archived_at":"2025-03-01 14:05:09"})"},
  };
  for (const auto& [event, wire] : cases) EXPECT_EQ(event.wire().dump(), wire);
  // Recipients are written as given: the order stays and the repeated 3 is not removed.
  EXPECT_EQ(
      serialize_envelope({2, 3, 7, 3}, UserEvent::typing_stop(12, 2)),
      R"({"recipients":[2,3,7,3],"event":{"type":"typing.stop","channel_id":12,"user_id":2}})");
}

Frame frame(int n) {
  return std::make_shared<const std::string>(std::to_string(n));
}
Frame frame(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// What one take gives: the skipped count, or the frames read.
struct Taken {
  std::uint64_t skipped = 0;
  std::vector<std::string> frames;
  bool operator==(const Taken&) const = default;
};
// Copies the text out of the shared frames, so that expectations compare contents and not
// pointers. The default limits are above anything the tests using them publish, so only tests that
// pass their own limits run into one.
Taken take(EventBus::Subscription& subscription, std::size_t max_frames = 100,
           std::size_t max_bytes = 1000) {
  std::vector<Frame> out;
  Taken taken;
  taken.skipped = subscription.take(out, max_frames, max_bytes);
  for (const auto& f : out) taken.frames.push_back(*f);
  return taken;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Taken.
void PrintTo(const Taken& taken, std::ostream* os) {
  *os << "skipped " << taken.skipped << " frames";
  for (const auto& f : taken.frames) *os << " \"" << f << "\"";
}

TEST(EventBus, SubscribersSeeOnlyLaterFramesInOrder) {
  EventBus bus(4, 1000);
  EXPECT_FALSE(bus.has_subscribers());
  bus.publish(frame(0));  // nobody listening: dropped
  int wakes = 0;
  auto subscription = bus.subscribe([&] { ++wakes; });
  EXPECT_TRUE(bus.has_subscribers());
  std::vector<Frame> out;
  // Finds nothing and leaves the subscriber waiting. Frame 1 then wakes it; frame 2 does not, as
  // nothing was taken in between.
  EXPECT_EQ(subscription->take(out, 10, 1000), 0u);
  EXPECT_TRUE(out.empty());
  bus.publish(frame(1));
  bus.publish(frame(2));
  EXPECT_EQ(wakes, 1) << "woken once, when it was waiting";
  EXPECT_EQ(subscription->take(out, 10, 1000), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], "1");
  EXPECT_EQ(*out[1], "2");
  // Destroying the subscription is what unsubscribes.
  subscription.reset();
  EXPECT_FALSE(bus.has_subscribers());
}

TEST(EventBus, LaggingSubscriberSkipsToOldestRetained) {
  EventBus bus(4, 1000);
  auto subscription = bus.subscribe([] {});
  for (int i = 0; i < 10; ++i) bus.publish(frame(i));
  std::vector<Frame> out;
  // Ten frames in a ring of four leave 6 to 9, so six are lost. This call only reports the loss
  // and moves the subscriber to frame 6; the next one reads from there.
  EXPECT_EQ(subscription->take(out, 10, 1000), 6u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(subscription->take(out, 2, 1000), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], "6");
  out.clear();
  EXPECT_EQ(subscription->take(out, 10, 1000), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1], "9");
}

// Large frames push out old ones long before the count is reached; a subscriber that fell
// behind learns how many it lost, exactly as when the ring wraps by count.
TEST(EventBus, RingIsBoundedInBytes) {
  // The count bound of 100 is out of reach here, so each drop comes from the 10-byte bound.
  EventBus bus(100, 10);
  auto slow = bus.subscribe([] {});
  auto fast = bus.subscribe([] {});

  bus.publish(frame("aaaa"));
  bus.publish(frame("bbbb"));
  EXPECT_EQ(take(*fast), (Taken{0, {"aaaa", "bbbb"}}));
  bus.publish(frame("cccc"));  // 12 bytes would be held: "aaaa" goes
  EXPECT_EQ(take(*fast), (Taken{0, {"cccc"}}));
  // Only the subscriber that had not yet read "aaaa" counts it as lost; the fast one had taken it
  // before it was dropped.
  EXPECT_EQ(take(*slow), (Taken{1, {}}));
  EXPECT_EQ(take(*slow), (Taken{0, {"bbbb", "cccc"}}));

  // A frame larger than the whole budget is still delivered, held alone.
  bus.publish(frame("dd"));
  EXPECT_EQ(take(*fast), (Taken{0, {"dd"}}));
  bus.publish(frame(std::string(25, 'x')));
  EXPECT_EQ(take(*fast), (Taken{0, {std::string(25, 'x')}}));
  // The 25 bytes still count as held, so even this one-byte frame pushes the large one out.
  bus.publish(frame("e"));
  bus.publish(frame("f"));
  EXPECT_EQ(take(*slow), (Taken{2, {}})) << "dd and the large frame were dropped";
  EXPECT_EQ(take(*slow), (Taken{0, {"e", "f"}}));
  EXPECT_EQ(take(*fast), (Taken{0, {"e", "f"}}));

  // Dropped bytes are given back: ten one-byte frames fit again.
  for (int i = 0; i < 10; ++i) bus.publish(frame(i));
  // "e" and "f" make room for the tenth digit: twelve bytes would be over the bound, ten are
  // exactly at it. The slow subscriber had read both, so it gets frames and no loss report.
  EXPECT_EQ(take(*slow).frames.size(), 10u);
}

// How full the ring is, as the metrics page shows it: frames and bytes held, read or not.
TEST(EventBus, FillIsWhatTheRingHoldsWithinBothBounds) {
  using Fill = std::pair<std::size_t, std::size_t>;
  EventBus bus(3, 10);
  const auto fill = [&] { return Fill{bus.fill().frames, bus.fill().bytes}; };
  bus.publish(frame("aaaa"));  // nobody to receive it
  EXPECT_EQ(fill(), (Fill{0, 0}));
  auto subscriber = bus.subscribe([] {});
  bus.publish(frame("aaaa"));
  bus.publish(frame("bbbb"));
  bus.publish(frame("cc"));
  // 4 + 4 + 2 bytes in three frames meet both bounds exactly and nothing is dropped, so the limits
  // are inclusive.
  EXPECT_EQ(fill(), (Fill{3, 10}));
  bus.publish(frame("d"));  // the count bound drops "aaaa"
  // Losing "aaaa" and gaining "d" gives 10 - 4 + 1 = 7 bytes.
  EXPECT_EQ(fill(), (Fill{3, 7}));
  take(*subscriber);
  EXPECT_EQ(fill(), (Fill{3, 7})) << "reading keeps frames in the ring";
  bus.publish(frame(std::string(25, 'x')));  // held alone
  // The large frame displaces all three others, and the fill may then exceed max_bytes().
  EXPECT_EQ(fill(), (Fill{1, 25}));
  EXPECT_EQ(bus.capacity(), 3u);
  EXPECT_EQ(bus.max_bytes(), 10u);
}

TEST(EventBus, TakeStopsAtItsByteBudgetButAlwaysGivesOneFrame) {
  EventBus bus(100, 1000);
  auto subscription = bus.subscribe([] {});
  for (const char* text : {"1111", "2222", "3333", "444444444444"}) bus.publish(frame(text));
  // Two frames make 8 bytes; a third would make 12, over the budget of 9, and stays for the next
  // call.
  EXPECT_EQ(take(*subscription, 100, 9), (Taken{0, {"1111", "2222"}}));
  // Four bytes are over the budget of 2, yet one frame is given. Otherwise a frame larger than the
  // budget would block its subscriber for good.
  EXPECT_EQ(take(*subscription, 100, 2), (Taken{0, {"3333"}}));
  EXPECT_EQ(take(*subscription, 100, 2), (Taken{0, {"444444444444"}}));
  EXPECT_EQ(take(*subscription, 100, 2), (Taken{0, {}}));
}

}  // namespace
}  // namespace orvo
