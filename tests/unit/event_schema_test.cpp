/*
 * Checks the published event schema against the envelopes that serialize_envelope writes. Sample
 * events go through serialization and parsing and must validate without violations; hand-made
 * malformed envelopes go through the same validator and must produce some. Both halves are needed,
 * since a schema that admits anything would pass the first alone. The message and channel records
 * are shared constants, so a test that needs a variant changes a copy.
 */
#include "pipeline/event_schema.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/schema_check.hpp"
#include "events/publication.hpp"
#include "events/user_event.hpp"

namespace orvo {
namespace {

using nlohmann::json;
using test::schema_violations;

const json kMessage = json::parse(R"({"attachments":[],"channel_id":1,"content":"hi",
  "created_at":"2025-01-01 00:00:00","deleted_at":null,"edited_at":null,"id":7,"thread_id":null,
  "updated_at":"2025-01-01 00:00:00","user_id":1})");
const json kChannel = json::parse(R"({"archived_at":null,"created_at":"2025-01-01 00:00:00",
  "created_by":1,"description":"","id":1,"is_private":false,"kind":"public","name":"general",
  "updated_at":"2025-01-01 00:00:00","workspace_id":1})");

// One of each kind, as the handlers build them.
std::vector<UserEvent> every_kind() {
  // Seventeen samples cover fourteen types. Presence updates, viewed channels and read marks
  // appear twice, once with their optional values empty and once filled, because the schema must
  // admit both forms.
  return {UserEvent::message_created(kMessage),
          UserEvent::message_updated(kMessage),
          UserEvent::message_deleted(7, 1),
          UserEvent::message_pin_updated(7, 1, true),
          UserEvent::typing_start(1, 2, "Bob"),
          UserEvent::typing_stop(1, 2),
          UserEvent::presence_update(2, "online", std::nullopt, std::nullopt),
          UserEvent::presence_update(2, "away", "2025-01-01 00:00:00", "lunch"),
          UserEvent::presence_viewing_channel(2, std::nullopt),
          UserEvent::presence_viewing_channel(2, 1),
          UserEvent::read_updated(2, 1, std::nullopt),
          UserEvent::read_updated(2, 1, 7),
          UserEvent::channel_added(kChannel),
          UserEvent::channel_updated(kChannel),
          UserEvent::channel_removed(1),
          UserEvent::channel_member_left(1, 2),
          UserEvent::channel_archived(1, "2025-01-01 00:00:00")};
}

TEST(EventSchema, DefinesEachEventTypeAndAdmitsEveryEnvelopeTheServerWrites) {
  const json schema = events_schema_document();
  const auto& defs = schema["$defs"];
  std::size_t types = 0;
  for (const auto& option : schema["properties"]["event"]["oneOf"]) {
    // Dropping the eight characters of "#/$defs/" turns "#/$defs/typing.stop" into "typing.stop",
    // which must be both the definition's key and the constant in its type member.
    const std::string type =
        option["$ref"].get<std::string>().substr(std::string("#/$defs/").size());
    ASSERT_TRUE(defs.contains(type)) << type;
    EXPECT_EQ(defs[type]["properties"]["type"]["const"], type);
    ++types;
  }
  // A new event type changes this count and also needs a sample in every_kind(); the two lists are
  // not compared with each other.
  EXPECT_EQ(types, 14u);
  for (const auto& event : every_kind()) {
    const json envelope = json::parse(serialize_envelope({1, 2}, event));
    EXPECT_EQ(schema_violations(envelope, schema, schema), std::vector<std::string>{})
        << envelope.dump();
  }
}

TEST(EventSchema, RefusesWhatNoEventLooksLike) {
  const json schema = events_schema_document();
  json missing_id = kMessage;
  missing_id.erase("id");
  // Each envelope breaks one rule: an unknown type, a missing user_id, an extra member, a message
  // without its id, a negative recipient. In these initializer lists {1} becomes the array [1],
  // while a list of name and value pairs becomes an object.
  const std::vector<json> wrong{
      {{"recipients", {1}}, {"event", {{"type", "message.exploded"}}}},
      {{"recipients", {1}}, {"event", {{"type", "typing.stop"}, {"channel_id", 1}}}},
      {{"recipients", {1}},
       {"event", {{"type", "typing.stop"}, {"channel_id", 1}, {"user_id", 2}, {"extra", 0}}}},
      {{"recipients", {1}}, {"event", {{"type", "message.created"}, {"message", missing_id}}}},
      {{"recipients", {-1}}, {"event", {{"type", "channel.removed"}, {"channel_id", 1}}}},
  };
  for (const auto& envelope : wrong) {
    EXPECT_FALSE(schema_violations(envelope, schema, schema).empty()) << envelope.dump();
  }
}

}  // namespace
}  // namespace orvo
