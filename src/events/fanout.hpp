#pragma once
// Whom events go to. A call collects its events in an Outbox while it holds the database lock,
// with their recipients read under that same hold; they are published once the handler has
// returned, so publishing never takes the lock again.

#include <cstdint>
#include <vector>

#include "events/publication.hpp"
#include "events/user_event.hpp"

namespace orvo {

class EventBus;

namespace db {
class Conn;
}

class Outbox {
 public:
  explicit Outbox(const EventBus& bus) : bus_(&bus) {}

  // An explicit list of users: order and duplicates are kept.
  void to_users(std::vector<std::uint64_t> user_ids, UserEvent event);
  void to_user(std::uint64_t user_id, UserEvent event);
  // The channel's current members (none once it has no row), read on the locked connection.
  // Never fails: a failed read is logged and the event dropped.
  void to_channel(db::Conn& conn, std::uint64_t channel_id, UserEvent event);

  std::vector<Publication> take() { return std::move(publications_); }

  // Nothing is recorded, nor need any audience be read, while nobody listens.
  bool listening() const;

 private:
  const EventBus* bus_;
  std::vector<Publication> publications_;
};

}  // namespace orvo
