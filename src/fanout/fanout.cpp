#include "fanout/fanout.hpp"

#include "db/db.hpp"
#include "events/event_bus.hpp"
#include "log/log.hpp"
#include "store/channels.hpp"

namespace orvo {

namespace {

constexpr std::string_view kTarget = "orvo_roduzoriri_server::fanout";

// The 4-byte big-endian length, then the envelope: the frame every subscriber writes as is.
Frame make_frame(const std::vector<std::uint64_t>& recipients, const std::string& event_text) {
  std::string frame(4, '\0');
  frame += "{\"recipients\":[";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) frame += ',';
    frame += std::to_string(recipients[i]);
  }
  frame += "],\"event\":";
  frame += event_text;
  frame += '}';
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

std::string serialize_envelope(const std::vector<std::uint64_t>& recipients,
                               const UserEvent& event) {
  return make_frame(recipients, event.wire().dump())->substr(4);
}

namespace fanout {

void dispatch(db::Db& db, EventBus& bus, Audience audience, UserEvent event) {
  // Serialized once, and only when someone is listening.
  if (!bus.has_subscribers()) return;
  std::string event_text;
  try {
    event_text = event.wire().dump();
  } catch (const std::exception& e) {
    LOG_ERROR("envelope serialize failed; dropping", log::Field("error", e.what()));
    return;
  }
  auto conn = db.lock();
  std::vector<std::uint64_t> recipients;
  try {
    recipients = std::visit(
        [&](const auto& form) -> std::vector<std::uint64_t> {
          using Form = std::decay_t<decltype(form)>;
          if constexpr (std::is_same_v<Form, Audience::User>) {
            return {form.id};
          } else if constexpr (std::is_same_v<Form, Audience::Channel>) {
            // A deleted channel has no members, though their rows stay: nothing reaches them.
            return store::channels::member_ids(*conn, form.id);
          } else {
            return form;
          }
        },
        audience.form());
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Error, kTarget, "fanout audience resolution failed; dropping event",
             log::Field("error", e.what()));
    return;
  }
  if (recipients.empty()) return;
  // Published under the database lock, so subscribers see events in the order of the changes.
  bus.publish(make_frame(recipients, event_text));
}

}  // namespace fanout

}  // namespace orvo
