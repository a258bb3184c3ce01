// Presence: the online bit, status text and viewed ticket, kept in the user's record and
// announced to everyone who shares a workspace with the user.

#include <array>
#include <ctime>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/channel_access.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "identity/caller_identity.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "tables/channels.hpp"
#include "tables/presence.hpp"
#include "tables/workspaces.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Turns presence calls into changes of one user's stored record, plus an event for the people who
// share a workspace with that user. The writing handlers have one shape: settle whose record it
// is, check the input, take one timestamp, then inside write_unit read the record, change a few
// fields and hand it to store_presence, which saves it and queues the event. Reading and saving in
// the same unit keeps the fields a handler does not touch. Queued events leave with the result
// through events.take(), once the unit has been awaited. Listing only reads, and judges staleness
// at that moment, so a row may hold "online" while the list answers "offline".
constexpr std::size_t kMaxStatusText = 100;
// Compared with a strict greater-than in presence_entry: a last_seen exactly 300 seconds old still
// counts as fresh, 301 does not.
constexpr std::int64_t kStaleAfterSecs = 300;

// Everyone sharing a workspace with the user.
std::vector<std::uint64_t> fellow_members(db::Conn& conn, std::uint64_t user_id) {
  return store::workspaces::fellow_members(conn, user_id);
}

// Writes the changed record and tells those `audience` names (nobody when they cannot be read:
// the write still stands).
template <typename Audience>
void store_presence(db::Conn& conn, Outbox& events, std::uint64_t user_id,
                    const store::Presence& record, UserEvent event, Audience&& audience) {
  store::presence::save(conn, user_id, record);
  // Comes after the save, so the record is written whether or not anybody listens; with no
  // listener the audience query is spared.
  if (!events.listening()) return;
  std::vector<std::uint64_t> recipients;
  // Only the audience query is guarded. An exception from the save above still reaches write_unit
  // and fails the call.
  try {
    recipients = audience(conn, user_id);
  } catch (const std::exception&) {
    return;
  }
  events.to_users(std::move(recipients), std::move(event));
}

Async<HandlerResult> presence_mark_connection(AppState& state, json params,
                                              const CallContext& call) {
  const std::uint64_t user_id = self_user_id(params, call.caller);
  const auto online = params.find("online");
  // A missing value and one of another type, such as 1 or "true", are refused alike.
  if (online == params.end() || !online->is_boolean()) {
    throw RpcError::invalid_field("online: bool required", "online", "missing");
  }
  const std::string status = online->get<bool>() ? "online" : "offline";
  // Taken once, so the stored last_seen, the event and the reply carry the same text.
  const std::string now = utc_now_text();
  // Declared outside the unit because the lambda fills it by reference and take() empties it into
  // the result afterwards.
  Outbox events(state.bus);
  co_await write_unit(state, call, [&](db::Conn& conn) {
    auto record = store::presence::get(conn, user_id);
    record.status = status;
    record.last_seen = now;
    store_presence(conn, events, user_id, record,
                   UserEvent::presence_update(user_id, status, now, record.status_text),
                   fellow_members);
  });
  co_return HandlerResult{json{{"last_seen", now}, {"status", status}, {"user_id", user_id}},
                          events.take()};
}

Async<HandlerResult> presence_set_status_text(AppState& state, json params,
                                              const CallContext& call) {
  const std::uint64_t user_id = self_user_id(params, call.caller);
  const auto text_it = params.find("status_text");
  // An absent, null or non-string status_text becomes the empty string, so it clears the text
  // instead of failing the call.
  const std::string text =
      text_it != params.end() && text_it->is_string() ? text_it->get<std::string>() : "";
  // The limit applies to what scalar_count returns, not to the size in bytes: 100 passes, 101 is
  // refused before any write begins.
  if (scalar_count(text) > kMaxStatusText) {
    throw RpcError::invalid_field("status_text too long (max 100 chars)", "status_text",
                                  "too_long");
  }
  const std::string now = utc_now_text();
  Outbox events(state.bus);
  co_await write_unit(state, call, [&](db::Conn& conn) {
    auto record = store::presence::get(conn, user_id);
    // Only the event needs this default: a record without a status is announced as "offline",
    // while its own status member stays unset when saved.
    const std::string status = record.status.value_or("offline");
    record.status_text = text;
    // Setting a text also counts as being seen, so it restarts the 300 seconds after which
    // presence_entry shows the user as offline.
    record.last_seen = now;
    store_presence(conn, events, user_id, record,
                   UserEvent::presence_update(user_id, status, now, text), fellow_members);
  });
  co_return HandlerResult{json{{"last_seen", now}, {"status_text", text}, {"user_id", user_id}},
                          events.take()};
}

Async<HandlerResult> presence_update(AppState& state, json params, const CallContext& call) {
  const auto caller = call.caller.user_id;
  ORVO_LOG(log::Level::Warn, "orvo_roduzoriri_server::handlers::presence",
           "presence.update is deprecated; use presence.set_status_text (status field ignored)",
           log::Field("caller_id", caller ? std::to_string(*caller) : std::string("None")));
  // The params go on whole, so a call that carries only a status field clears the text, just as an
  // absent status_text does.
  co_return co_await presence_set_status_text(state, std::move(params), call);
}

Async<HandlerResult> presence_set_viewing_ticket(AppState& state, json params,
                                                 const CallContext& call) {
  const std::uint64_t user_id = self_user_id(params, call.caller);
  const auto ticket = optional_id(params, "ticket_id");
  // The viewed ticket is stored in the record.
  if (ticket) storable_id(*ticket, "ticket_id");
  const std::string now = utc_now_text();
  Outbox events(state.bus);
  co_await write_unit(state, call, [&](db::Conn& conn) {
    // Lives outside the if because the audience lambda below needs it too: the check on the caller
    // and the filter on the recipients then use the same channel record.
    std::optional<json> channel;
    if (ticket) {
      // Whom someone looks at says what a private ticket is about: only its readers may know.
      channel = visible_channel(conn, call.caller, *ticket);
      // Thrown before the record is read or saved, so a refused ticket leaves the previous one in
      // place. A ticket the caller may not see gets the same answer as one that does not exist.
      if (!channel) throw store::channels::not_found(*ticket);
    }
    auto record = store::presence::get(conn, user_id);
    record.viewing_channel_id =
        ticket ? store::Nullable<std::int64_t>(static_cast<std::int64_t>(*ticket)) : store::kNull;
    record.last_seen = now;
    // store_presence calls the audience lambda before it returns, so capturing the locals by
    // reference is sound.
    store_presence(conn, events, user_id, record,
                   UserEvent::presence_viewing_channel(user_id, ticket),
                   [&](db::Conn& locked, std::uint64_t viewer) {
                     auto fellows = fellow_members(locked, viewer);
                     // Without a channel the ticket is being cleared and all fellow members are
                     // told. Past this line ticket has a value, because channel is set only when
                     // it has one.
                     if (!channel) return fellows;
                     return users_who_may_see(locked, std::move(fellows), *ticket, *channel);
                   });
  });
  co_return HandlerResult{
      json{{"ticket_id", ticket ? json(*ticket) : json(nullptr)}, {"user_id", user_id}},
      events.take()};
}

// Seconds since the epoch of a stored text time, or nothing when it does not parse.
std::optional<std::int64_t> parse_text_time(const std::string& text) {
  // Zeroed first because strptime fills in only the fields its format names, while timegm reads
  // others as well.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // Text left over after the seconds also counts as a failure: "2024-01-01 00:00:00Z" stops at the
  // Z and gives nothing.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the server's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// A member as stored: the record's value, or whatever the row holds under its key when that is
// not of the member's type.
template <typename T>
json as_stored(const std::optional<T>& member, const json& rest, const char* key) {
  // Example: a last_seen stored as the number 5 leaves the member empty and stays in rest, so the
  // reader gets 5. With neither, the answer is null.
  if (member) return *member;
  if (!rest.is_object()) return nullptr;
  const auto found = rest.find(key);
  return found == rest.end() ? json(nullptr) : *found;
}

json presence_entry(const store::Presence& record, std::int64_t now) {
  std::string status = record.status.value_or("offline");
  if (status != "offline") {
    // A status other than offline needs a time to back it; without last_seen it cannot be shown to
    // be fresh.
    if (!record.last_seen) {
      status = "offline";
    } else if (const auto seen = parse_text_time(*record.last_seen);
               seen && now - *seen > kStaleAfterSecs) {
      status = "offline";
    }
  }
  // Only status is worked out here, and it is not written back. The other fields go out as the row
  // holds them.
  return json{{"last_seen", as_stored(record.last_seen, record.rest, "last_seen")},
              {"name", as_stored(record.name, record.rest, "name")},
              {"status", status},
              {"status_text", as_stored(record.status_text, record.rest, "status_text")},
              {"user_id", as_stored(record.id, record.rest, "id")}};
}

HandlerResult presence_list(AppState& state, json params, const CallContext&) {
  const auto workspace = optional_id(params, "workspace_id");
  json entries = json::array();
  auto conn = state.db->read();
  // Read once, so that every entry of one answer is judged against the same moment.
  const std::int64_t now = unix_now();
  const auto records =
      workspace ? store::presence::list_workspace(*conn, *workspace) : store::presence::list(*conn);
  for (const auto& record : records) entries.push_back(presence_entry(record, now));
  return entries;
}

constexpr std::array kMethods{
    Method{"presence.update", presence_update, "Deprecated: use presence.set_status_text."},
    Method{"presence.set_status_text", presence_set_status_text,
           "Sets the status text (up to 100 characters; absent clears it)."},
    Method{"presence.mark_connection", presence_mark_connection,
           "Sets the online bit when a user's first client connects or the last one disconnects; "
           "announced to everyone sharing a workspace with the user."},
    Method{"presence.list", presence_list, "Presence of every user, or of a workspace's members."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"presence.set_viewing_ticket", presence_set_viewing_ticket,
           "Records which ticket the user has open (null or absent clears it) and tells everyone "
           "who shares a workspace with the user; for a private ticket or a conversation, only "
           "those of them who may read it."},
};

}  // namespace

// The span points into a constexpr array at namespace scope, which lives as long as the program,
// so callers may keep it.
std::span<const Method> presence_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
