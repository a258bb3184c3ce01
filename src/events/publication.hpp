#pragma once
// An event with the users it goes to, and its delivery: the envelope
// {"recipients": [...], "event": {...}} serialized once and handed to the bus.

#include <cstdint>
#include <string>
#include <vector>

#include "events/user_event.hpp"

namespace orvo {

class EventBus;

struct Publication {
  std::vector<std::uint64_t> recipients;
  UserEvent event;
};

// The envelope text: {"recipients":[...],"event":{...}}.
std::string serialize_envelope(const std::vector<std::uint64_t>& recipients,
                               const UserEvent& event);

// Never fails: an event that cannot be serialized is logged and dropped; no recipient or no
// subscriber drops it silently.
void publish(EventBus& bus, const Publication& publication);

}  // namespace orvo
