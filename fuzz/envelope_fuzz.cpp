// The events envelope serialiser, for every kind of event with any ids, texts and nested
// records: the text is compact JSON holding exactly the recipients and then the event, the
// event's own key order ("type" first) and the sorted keys of nested records intact.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/fanout.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using orvo::UserEvent;

// Event texts reach the serialiser as valid UTF-8: they come from parsed requests or from
// records the server wrote itself.
std::string text(FuzzedDataProvider& input) {
  // Bytes that are not UTF-8 become U+FFFD when dumped, where the default strict handler would
  // throw. A lone 0xFF byte comes back as the three bytes EF BF BD, so the result can be longer
  // than 64 bytes.
  const json raw = input.ConsumeRandomLengthString(64);
  return json::parse(raw.dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// No id and an id of 0 are separate cases here.
std::optional<std::uint64_t> maybe_id(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return input.ConsumeIntegral<std::uint64_t>();
}

std::optional<std::string> maybe_text(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return text(input);
}

UserEvent make_event(FuzzedDataProvider& input, const json& record) {
  const auto id = [&] { return input.ConsumeIntegral<std::uint64_t>(); };
  // The range includes both ends, so 13 is the value that reaches the default. A new case is
  // reached only if the upper bound grows with it.
  switch (input.ConsumeIntegralInRange(0, 13)) {
    case 0:
      return UserEvent::message_created(record);
    case 1:
      return UserEvent::message_updated(record);
    case 2:
      return UserEvent::message_deleted(id(), id());
    case 3:
      return UserEvent::message_pin_updated(id(), id(), input.ConsumeBool());
    case 4:
      return UserEvent::typing_start(id(), id(), text(input));
    case 5:
      return UserEvent::typing_stop(id(), id());
    case 6: {
      // Separate statements fix the order in which the fields take bytes from the input, which the
      // arguments of a single call would not.
      const std::uint64_t user = id();
      std::string status = text(input);
      std::optional<std::string> last_seen = maybe_text(input);
      return UserEvent::presence_update(user, std::move(status), std::move(last_seen),
                                        maybe_text(input));
    }
    case 7:
      return UserEvent::presence_viewing_channel(id(), maybe_id(input));
    case 8:
      return UserEvent::read_updated(id(), id(), maybe_id(input));
    case 9:
      return UserEvent::channel_added(record);
    case 10:
      return UserEvent::channel_updated(record);
    case 11:
      return UserEvent::channel_removed(id());
    case 12:
      return UserEvent::channel_member_left(id(), id());
    default:
      return UserEvent::channel_archived(id(), text(input));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Zero recipients is a valid draw. Once the input runs out the ids come back as 0, so duplicates
  // occur too.
  std::vector<std::uint64_t> recipients(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& recipient : recipients) recipient = input.ConsumeIntegral<std::uint64_t>();
  // With exceptions off, text that is not JSON gives a discarded value, replaced by {} so that the
  // input still tests an event. Scalars and arrays pass through as records.
  json record = json::parse(input.ConsumeRandomLengthString(1024), nullptr, false);
  if (record.is_discarded()) record = json::object();
  const UserEvent event = make_event(input, record);

  const std::string envelope = orvo::serialize_envelope(recipients, event);
  // An ordered_json keeps the keys as they stand in the text, so dumping it again exposes a stray
  // space or a repeated key. Malformed text throws here, which ends the run as a failure.
  const ordered_json parsed = ordered_json::parse(envelope);
  FUZZ_REQUIRE(parsed.dump() == envelope);
  FUZZ_REQUIRE(parsed.size() == 2);
  FUZZ_REQUIRE(parsed.begin().key() == "recipients");
  // Order, duplicates and ids above the signed 64-bit range must all survive.
  FUZZ_REQUIRE(parsed["recipients"] == ordered_json(recipients));
  const ordered_json& sent = parsed["event"];
  FUZZ_REQUIRE(sent == event.wire());
  FUZZ_REQUIRE(sent.begin().key() == "type" && sent["type"] == event.type());
  // The record is a plain json, which sorts its keys: {"b":1,"a":2} is held, and must be sent, as
  // {"a":2,"b":1}. Comparing the dumps checks that order as well as the values.
  for (const char* key : {"message", "channel"}) {
    if (sent.contains(key)) FUZZ_REQUIRE(sent[key].dump() == record.dump());
  }
  return 0;
}
