#pragma once
// Publishing events: resolving whom an event is for and handing the envelope
// {"recipients": [...], "event": {...}} to the bus, serialized once.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "events/user_event.hpp"

namespace orvo {

class EventBus;

namespace db {
class Db;
}  // namespace db

// Whom an event is for: one user, an explicit list (order and duplicates kept), or the current
// members of a channel (store::channels::member_ids).
class Audience {
 public:
  static Audience user(std::uint64_t user_id) { return Audience(User{user_id}); }
  static Audience users(std::vector<std::uint64_t> user_ids) {
    return Audience(std::move(user_ids));
  }
  static Audience channel(std::uint64_t channel_id) { return Audience(Channel{channel_id}); }

  struct User {
    std::uint64_t id;
  };
  struct Channel {
    std::uint64_t id;
  };
  const std::variant<User, std::vector<std::uint64_t>, Channel>& form() const { return form_; }

 private:
  template <typename T>
  explicit Audience(T form) : form_(std::move(form)) {}
  std::variant<User, std::vector<std::uint64_t>, Channel> form_;
};

// The envelope text: {"recipients":[...],"event":{...}}.
std::string serialize_envelope(const std::vector<std::uint64_t>& recipients,
                               const UserEvent& event);

namespace fanout {

// Resolves the audience under the database lock (the caller must not hold it) and publishes.
// Never fails: an unresolvable audience is logged and the event dropped; an empty audience or
// no subscriber drops it silently.
void dispatch(db::Db& db, EventBus& bus, Audience audience, UserEvent event);

}  // namespace fanout

}  // namespace orvo
