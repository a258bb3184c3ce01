/*
 * Builds the JSON of each event kind through static factories, the only public way to make an
 * event from its fields. Each starts from an object holding just the type tag and adds its own
 * fields. Because ordered_json keeps insertion order, the order of the assignments is the order on
 * the wire, and moving a line changes the output.
 */
#include "events/user_event.hpp"

namespace orvo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json tagged(std::string_view type) {
  ordered_json wire = ordered_json::object();
  wire["type"] = type;
  return wire;
}

// An absent value becomes an explicit null and its key stays in the object. A factory that wants
// the key left out must test the optional itself, as presence_update does for status_text.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  // Both branches are spelled as ordered_json because the conditional operator needs one common
  // type.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The key names the field the record is nested under: type channel.added with key channel gives
// {"type":"channel.added","channel":{...}}.
ordered_json with_record(std::string_view type, std::string_view key, const json& record) {
  ordered_json wire = tagged(type);
  // A sorted object converts member by member, so the record keeps its sorted key order.
  wire[std::string(key)] = ordered_json(record);
  return wire;
}

}  // namespace

UserEvent UserEvent::message_created(const json& message) {
  return UserEvent(with_record("message.created", "message", message));
}

UserEvent UserEvent::message_updated(const json& message) {
  return UserEvent(with_record("message.updated", "message", message));
}

UserEvent UserEvent::message_deleted(std::uint64_t message_id, std::uint64_t channel_id) {
  ordered_json wire = tagged("message.deleted");
  wire["message_id"] = message_id;
  wire["channel_id"] = channel_id;
  return UserEvent(std::move(wire));
}

// Pinning message 7 in channel 3 gives
// {"type":"message.pin_updated","message_id":7,"channel_id":3,"pinned":true}.
UserEvent UserEvent::message_pin_updated(std::uint64_t message_id, std::uint64_t channel_id,
                                         bool pinned) {
  ordered_json wire = tagged("message.pin_updated");
  wire["message_id"] = message_id;
  wire["channel_id"] = channel_id;
  wire["pinned"] = pinned;
  return UserEvent(std::move(wire));
}

UserEvent UserEvent::typing_start(std::uint64_t channel_id, std::uint64_t user_id,
                                  std::string user_name) {
  ordered_json wire = tagged("typing.start");
  wire["channel_id"] = channel_id;
  wire["user_id"] = user_id;
  wire["user_name"] = std::move(user_name);
  return UserEvent(std::move(wire));
}

UserEvent UserEvent::typing_stop(std::uint64_t channel_id, std::uint64_t user_id) {
  ordered_json wire = tagged("typing.stop");
  wire["channel_id"] = channel_id;
  wire["user_id"] = user_id;
  return UserEvent(std::move(wire));
}

// User 5 with status "away" and neither optional gives
// {"type":"presence.update","user_id":5,"status":"away","last_seen":null}.
UserEvent UserEvent::presence_update(std::uint64_t user_id, std::string status,
                                     std::optional<std::string> last_seen,
                                     std::optional<std::string> status_text) {
  ordered_json wire = tagged("presence.update");
  wire["user_id"] = user_id;
  wire["status"] = std::move(status);
  wire["last_seen"] = or_null(last_seen);
  if (status_text) wire["status_text"] = std::move(*status_text);
  return UserEvent(std::move(wire));
}

// Without a channel the key is still written, as null.
UserEvent UserEvent::presence_viewing_channel(std::uint64_t user_id,
                                              std::optional<std::uint64_t> channel_id) {
  ordered_json wire = tagged("presence.viewing_channel");
  wire["user_id"] = user_id;
  wire["channel_id"] = or_null(channel_id);
  return UserEvent(std::move(wire));
}

// Only the presence of last_read_msg is tested, not its value: 0 goes out as the number 0, an
// empty optional as null.
UserEvent UserEvent::read_updated(std::uint64_t user_id, std::uint64_t channel_id,
                                  std::optional<std::uint64_t> last_read_msg) {
  ordered_json wire = tagged("read.updated");
  wire["user_id"] = user_id;
  wire["channel_id"] = channel_id;
  wire["last_read_msg"] = or_null(last_read_msg);
  return UserEvent(std::move(wire));
}

UserEvent UserEvent::channel_added(const json& channel) {
  return UserEvent(with_record("channel.added", "channel", channel));
}

UserEvent UserEvent::channel_updated(const json& channel) {
  return UserEvent(with_record("channel.updated", "channel", channel));
}

UserEvent UserEvent::channel_removed(std::uint64_t channel_id) {
  ordered_json wire = tagged("channel.removed");
  wire["channel_id"] = channel_id;
  return UserEvent(std::move(wire));
}

UserEvent UserEvent::channel_member_left(std::uint64_t channel_id, std::uint64_t user_id) {
  ordered_json wire = tagged("channel.member_left");
  wire["channel_id"] = channel_id;
  wire["user_id"] = user_id;
  return UserEvent(std::move(wire));
}

UserEvent UserEvent::channel_archived(std::uint64_t channel_id, std::string archived_at) {
  ordered_json wire = tagged("channel.archived");
  wire["channel_id"] = channel_id;
  wire["archived_at"] = std::move(archived_at);
  return UserEvent(std::move(wire));
}

// The view points into the string held by wire_, so it must not outlive this event or be used
// after the event is moved from or assigned. The lookup relies on the tag that tagged wrote as a
// string.
std::string_view UserEvent::type() const {
  return wire_.at("type").get_ref<const std::string&>();
}

}  // namespace orvo
