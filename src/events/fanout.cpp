/*
 * Gathers events with their recipients in `publications_`, in call order, until `take` moves them
 * out; an event added while the bus has no subscribers is discarded.
 */
#include "events/fanout.hpp"

#include "db/db.hpp"
#include "events/event_bus.hpp"
#include "log/log.hpp"
#include "tables/channels.hpp"

namespace orvo {

namespace {

constexpr std::string_view kTarget = "orvo_roduzoriri_server::fanout";

}  // namespace

bool Outbox::listening() const {
  return bus_->has_subscribers();
}

void Outbox::to_users(std::vector<std::uint64_t> user_ids, UserEvent event) {
  if (listening()) publications_.push_back({std::move(user_ids), std::move(event)});
}

void Outbox::to_user(std::uint64_t user_id, UserEvent event) {
  to_users({user_id}, std::move(event));
}

void Outbox::to_channel(db::Conn& conn, std::uint64_t channel_id, UserEvent event) {
  if (!listening()) return;
  std::vector<std::uint64_t> members;
  try {
    members = store::channels::member_ids(conn, channel_id);
  } catch (const std::exception& e) {
    // Not a failure: the call runs again where it may wait.
    if (db::wait_free_gave_up()) return;
    ORVO_LOG(log::Level::Error, kTarget, "fanout audience resolution failed; dropping event",
             log::Field("error", e.what()));
    // The exception ends here, so a failed member lookup costs this event but not the caller's
    // remaining work.
    return;
  }
  // A channel without members still adds a publication, with an empty recipient list.
  publications_.push_back({std::move(members), std::move(event)});
}

}  // namespace orvo
