#pragma once
// UserEvent: one typed event for end users. Its wire form is a JSON object whose first key is
// "type" (the kind's tag) followed by the kind's fields in their declared order; records nested
// in it keep their sorted keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo {

class UserEvent {
 public:
  static UserEvent message_created(const nlohmann::json& message);
  static UserEvent message_updated(const nlohmann::json& message);
  static UserEvent message_deleted(std::uint64_t message_id, std::uint64_t channel_id);
  static UserEvent message_pin_updated(std::uint64_t message_id, std::uint64_t channel_id,
                                       bool pinned);
  static UserEvent typing_start(std::uint64_t channel_id, std::uint64_t user_id,
                                std::string user_name);
  static UserEvent typing_stop(std::uint64_t channel_id, std::uint64_t user_id);
  // `last_seen` is written as null when absent; `status_text` is left out when absent.
  static UserEvent presence_update(std::uint64_t user_id, std::string status,
                                   std::optional<std::string> last_seen,
                                   std::optional<std::string> status_text);
  static UserEvent presence_viewing_channel(std::uint64_t user_id,
                                            std::optional<std::uint64_t> channel_id);
  static UserEvent read_updated(std::uint64_t user_id, std::uint64_t channel_id,
                                std::optional<std::uint64_t> last_read_msg);
  static UserEvent channel_added(const nlohmann::json& channel);
  static UserEvent channel_updated(const nlohmann::json& channel);
  static UserEvent channel_removed(std::uint64_t channel_id);
  static UserEvent channel_member_left(std::uint64_t channel_id, std::uint64_t user_id);
  static UserEvent channel_archived(std::uint64_t channel_id, std::string archived_at);

  std::string_view type() const;
  const nlohmann::ordered_json& wire() const { return wire_; }

 private:
  explicit UserEvent(nlohmann::ordered_json wire) : wire_(std::move(wire)) {}
  nlohmann::ordered_json wire_;
};

}  // namespace orvo
