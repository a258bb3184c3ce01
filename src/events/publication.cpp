/*
 * Turns an event and its recipients into one length-prefixed frame and hands it to the bus as a
 * shared constant string. The event is dumped to text first and then spliced into an envelope
 * built by hand.
 */
#include "events/publication.hpp"

#include <memory>

#include "events/event_bus.hpp"
#include "log/log.hpp"

namespace orvo {

namespace {

// The 4-byte big-endian length, then the envelope: the frame every subscriber writes as is.
Frame make_frame(const std::vector<std::uint64_t>& recipients, const std::string& event_text) {
  // Four placeholder bytes hold the room for the length, which is known only once the body is
  // complete.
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
  // Most significant byte first: a body of 300 bytes gives 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

std::string serialize_envelope(const std::vector<std::uint64_t>& recipients,
                               const UserEvent& event) {
  return make_frame(recipients, event.wire().dump())->substr(4);
}

void publish(EventBus& bus, const Publication& publication) {
  // Serialized once, and only when someone is listening.
  if (!bus.has_subscribers()) return;
  std::string event_text;
  try {
    // dump throws on a string that is not valid UTF-8, so the failure is caught before any frame
    // is built.
    event_text = publication.event.wire().dump();
  } catch (const std::exception& e) {
    LOG_ERROR("envelope serialize failed; dropping", log::Field("error", e.what()));
    return;
  }
  if (publication.recipients.empty()) return;
  bus.publish(make_frame(publication.recipients, event_text));
}

}  // namespace orvo
