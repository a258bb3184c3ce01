// Channels, offered to the support front end also as tickets: rooms, direct messages and
// group conversations, with their memberships.

#include <array>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "domain/channel_access.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/channels.hpp"
#include "tables/workspaces.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Memberships are managed from their channel: a missing one fails internally.
store::Channel load_channel_for_membership(db::Conn& conn, std::uint64_t id) {
  auto channel = store::channels::find_record(conn, id);
  if (!channel) throw RpcError::internal({fmt::format("channel {} not found", id)});
  return std::move(*channel);
}

// A record without a kind reads as "channel", the same default that channel_create writes, so
// callers can compare the text without handling an absent value.
std::string kind_of(const store::Channel& channel) {
  return channel.kind.value_or("channel");
}

// As the access rules read it: a decimal text names the workspace too.
std::optional<std::uint64_t> record_workspace(const store::Channel& channel) {
  return channel_workspace(store::record_json(channel));
}

// Ids are storable: they name rows.
store::ChannelMember membership(std::uint64_t channel_id, std::uint64_t user_id, std::string role,
                                const std::string& now) {
  store::ChannelMember member;
  member.channel_id = static_cast<std::int64_t>(channel_id);
  member.user_id = static_cast<std::int64_t>(user_id);
  member.role = std::move(role);
  member.joined_at = now;
  // `rest` takes record fields that have no member of their own in the struct; a new membership
  // starts unmuted.
  member.rest["muted"] = false;
  return member;
}

// Input is parsed and its ids are checked before the write unit opens, so a malformed request
// never occupies the writer. Inside the unit the order is permission, channel row, memberships,
// activity entry, event.
Async<HandlerResult> channel_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<ChannelCreate>(std::move(params));
  // Ids arrive as unsigned 64-bit numbers but are stored signed, so 2^63 and above have no row to
  // name. Checking here is what makes the plain casts further down keep their value.
  const std::int64_t workspace_row = storable_id(input.workspace_id, "workspace_id");
  // The creator is the caller; the parameter names one only when there is no caller.
  const auto creator = call.caller.user_id ? call.caller.user_id : input.created_by;
  // Only a creator taken from the parameter needs this check; a settled caller's id is used as it
  // is, and `created_by` is then ignored.
  if (!call.caller.user_id && creator) storable_id(*creator, "created_by");
  if (input.peer_ids) {
    for (const auto peer : *input.peer_ids) storable_id(peer, "peer_ids");
  }
  const std::string kind = input.kind.value_or("channel");

  // Events are gathered here during the unit and leave through take() only after write_unit has
  // finished. If the unit throws, the handler ends before that line and nothing is announced for a
  // change that did not happen. The other writing handlers follow the same pattern.
  Outbox events(state.bus);
  json record;
  // Channel row, record and memberships are written together: no half-made channel.
  co_await write_unit(state, call, [&](db::Conn& conn) {
    // Checked on the same connection as the writes, inside the unit, before anything is inserted.
    check_permission(conn, call.caller, "channel.create", input.workspace_id);
    const std::string now = utc_now_text();
    store::Channel draft;
    draft.workspace_id = workspace_row;
    draft.name = input.name.value;
    draft.description = input.description ? input.description->value : "";
    draft.kind = kind;
    draft.rest["is_private"] = input.is_private.value_or(false);
    // With neither a caller nor a `created_by` parameter the creator stays empty, and the record
    // gets an explicit null.
    draft.created_by =
        creator ? store::Nullable<std::int64_t>(static_cast<std::int64_t>(*creator)) : store::kNull;
    draft.created_at = now;
    draft.updated_at = now;
    draft.archived_at = store::kNull;
    const auto channel = store::channels::create(conn, std::move(draft));
    // The id exists only once the row has been inserted, so the memberships, the activity entry
    // and the event all have to come after it.
    const std::int64_t id = *channel.id;
    record = store::record_json(channel);
    const auto add = [&](std::uint64_t user, const char* role) {
      store::channels::add_member(conn,
                                  membership(static_cast<std::uint64_t>(id), user, role, now));
    };
    // Zero names no user: such a creator or peer gets no membership, while the channel is still
    // created.
    if (creator && *creator != 0) add(*creator, "admin");
    // Peers become members only for the kind "dm"; for another kind they are checked above and
    // then left alone. With caller 5 and peers [0, 7], user 5 joins as admin, 0 is skipped and 7
    // joins as a plain member.
    if (kind == "dm" && input.peer_ids) {
      for (const auto peer : *input.peer_ids) {
        if (peer != 0) add(peer, "member");
      }
    }
    log_activity_or_warn(conn, input.workspace_id, call.caller.user_id, "channel.create",
                         {{"id", id}, {"name", input.name.value}, {"kind", kind}});
    // The members are read back after the inserts above, so the event reaches the creator as well
    // as the peers. Creating a channel of another kind announces nothing.
    if (kind == "dm") {
      events.to_users(store::channels::member_ids(conn, static_cast<std::uint64_t>(id)),
                      UserEvent::channel_added(record));
    }
  });
  co_return HandlerResult{std::move(record), events.take()};
}

HandlerResult channel_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  // Loaded before the visibility check because the check needs the record. Nothing of it may be
  // returned until that check has passed.
  json channel = store::record_json(store::channels::get_record(*conn, id));
  check_channel_visible(*conn, call.caller, id, channel);
  return channel;
}

// Rows the caller may not see are dropped silently instead of failing the call, so the length of
// the answer says nothing about hidden channels. One read connection serves the list and the
// look-ups made for its rows.
HandlerResult channel_list(AppState& state, json params, const CallContext& call) {
  const std::uint64_t workspace = required_id(params, "workspace_id");
  const auto member_of = lenient_id(params, "member_of");
  json channels = json::array();
  auto conn = state.db->read();
  for (const auto& found : store::channels::list(*conn, workspace, member_of)) {
    if (store::is_archived(found)) continue;
    json channel = store::record_json(found);
    const auto id = optional_id(channel, "id");
    // Open channels skip the visibility look-up. A restricted one without a readable id cannot be
    // checked and is therefore left out.
    if (is_restricted_channel(channel) &&
        !(id && may_see_channel(*conn, call.caller, *id, channel))) {
      continue;
    }
    const std::string kind = kind_of(found);
    // Costs one extra look-up for each conversation listed. A record without a readable id is
    // still listed if it is open, but without its members.
    if (id && (kind == "dm" || kind == "group_dm")) {
      channel["members"] = store::channels::member_ids(*conn, *id);
    }
    channels.push_back(std::move(channel));
  }
  return channels;
}

Async<HandlerResult> channel_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<ChannelUpdate>(std::move(params));
  Outbox events(state.bus);
  json channel = co_await write_unit(state, call, [&](db::Conn& conn) {
    auto found = store::channels::get_record(conn, input.id);
    // The workspace comes from the stored record and not from the parameters, so a caller cannot
    // pick the workspace whose permissions are applied. Archiving and deleting do the same.
    const auto workspace = record_workspace(found);
    check_permission(conn, call.caller, "channel.update", workspace);
    // Collects the names of the fields that were given, for the activity entry: a request with
    // only a new name logs ["name"]. The update time below moves even when neither field was
    // given.
    json changed = json::array();
    store::set_if_given(found.name, changed, "name", input.name);
    store::set_if_given(found.description, changed, "description", input.description);
    found.updated_at = utc_now_text();
    store::channels::save(conn, input.id, found);
    log_activity_or_warn(conn, workspace, call.caller.user_id, "channel.update",
                         {{"id", input.id}, {"changed", changed}});
    // The event carries the row as read back after the save, while the answer carries the record
    // that was saved.
    std::optional<store::Channel> reread;
    try {
      reread = store::channels::find_record(conn, input.id);
    } catch (const std::exception&) {
      // Nothing to announce; the update stands.
    }
    if (reread) {
      events.to_channel(conn, input.id, UserEvent::channel_updated(store::record_json(*reread)));
    }
    return store::record_json(found);
  });
  co_return HandlerResult{std::move(channel), events.take()};
}

Async<HandlerResult> channel_archive(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  Outbox events(state.bus);
  json channel = co_await write_unit(state, call, [&](db::Conn& conn) {
    auto found = store::channels::get_record(conn, id);
    const auto workspace = record_workspace(found);
    check_permission(conn, call.caller, "channel.archive", workspace);
    // One timestamp serves both stamps and the event, so clients that compare them see the same
    // moment. Archiving an archived channel again replaces the earlier stamp, as nothing here
    // tests for one.
    const std::string now = utc_now_text();
    found.archived_at = now;
    found.updated_at = now;
    store::channels::save(conn, id, found);
    log_activity_or_warn(conn, workspace, call.caller.user_id, "channel.archive", {{"id", id}});
    // Archiving leaves the memberships alone, so the members can still be looked up for the event
    // after the save.
    events.to_channel(conn, id, UserEvent::channel_archived(id, now));
    return store::record_json(found);
  });
  co_return HandlerResult{std::move(channel), events.take()};
}

Async<HandlerResult> channel_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  Outbox events(state.bus);
  const bool deleted = co_await write_unit(state, call, [&](db::Conn& conn) {
    // Read while the row still exists: both the permission check and the activity entry need the
    // workspace after this point.
    const auto workspace = record_workspace(store::channels::get_record(conn, id));
    check_permission(conn, call.caller, "channel.delete", workspace);
    // Read before the row goes: a deleted channel has no members.
    std::vector<std::uint64_t> members;
    try {
      members = store::channels::member_ids(conn, id);
    } catch (const std::exception&) {
      // Failing to read the members does not stop the deletion; it goes ahead with nobody to tell.
      members.clear();
    }
    // False means that no row was removed. The call still succeeds and answers deleted: false, but
    // it logs no activity and sends no event.
    if (!store::channels::remove(conn, id)) return false;
    log_activity_or_warn(conn, workspace, call.caller.user_id, "channel.delete", {{"id", id}});
    events.to_users(std::move(members), UserEvent::channel_removed(id));
    return true;
  });
  co_return HandlerResult{json{{"deleted", deleted}}, events.take()};
}

// Anyone may join an open channel of a workspace they belong to. Restricted channels are joined
// like private ones: by members or channel managers; a role above "member" is granted only by
// the channel's admins or its managers. Development mode without a caller skips the rule.
void check_member_add(db::Conn& conn, const Caller& checked, const store::Channel& found,
                      std::uint64_t channel_id, std::uint64_t user_id, const std::string& role) {
  const json channel = store::record_json(found);
  const std::string kind = kind_of(found);
  const auto workspace = channel_workspace(channel);
  const auto caller = checked.user_id;
  // Placed before the membership and permission tests, so no role or permission lifts this
  // refusal. An empty caller compares unequal to any user id, so development mode without a caller
  // passes on to the return below.
  if ((kind == "dm" || kind == "group") && caller == user_id) {
    throw RpcError::permission_denied(fmt::format(
        "Cannot self-add to {} channel {}: user_id matches caller_id", kind, channel_id));
  }
  if (!caller) return;
  // Memberships that cannot be read count as none: the permission check decides.
  if (is_restricted_channel(channel)) {
    // Being a member is enough to bring someone in; only a caller who is not one needs the
    // channel.update permission.
    if (!store::channels::is_member_or_false(conn, channel_id, *caller)) {
      check_permission(conn, checked, "channel.update", workspace);
    }
  } else if (workspace) {
    if (!store::workspaces::has_member_or_false(conn, *workspace, *caller)) {
      check_permission(conn, checked, "channel.update", workspace);
    }
  }
  // Applies on top of the test above. If member 5 of a restricted channel adds user 9 as "admin",
  // membership satisfies the first test, but 5 is no channel admin, so channel.update is required
  // after all. Adding 9 as "member" needs nothing further.
  if (role != "member" && !store::channels::is_admin(conn, channel_id, *caller)) {
    check_permission(conn, checked, "channel.update", workspace);
  }
}

Async<HandlerResult> channel_member_add(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = required_id(params, "channel_id");
  const std::uint64_t user_id = required_id(params, "user_id");
  // A missing role, or one that is not a string, reads as "member". Other text is passed on as
  // given, and check_member_add treats whatever differs from "member" as a raised role.
  const auto role_it = params.find("role");
  const std::string role =
      role_it != params.end() && role_it->is_string() ? role_it->get<std::string>() : "member";
  storable_id(channel_id, "channel_id");
  storable_id(user_id, "user_id");
  // Settled before the write unit opens, so a call refused for lack of a caller never reaches the
  // writer. The result can still be empty in development mode, which is why it is passed on as an
  // optional.
  const auto caller = require_caller(call.caller);

  Outbox events(state.bus);
  json record = co_await write_unit(state, call, [&](db::Conn& conn) {
    const auto channel = load_channel_for_membership(conn, channel_id);
    check_member_add(conn, call.caller, channel, channel_id, user_id, role);
    const auto added = membership(channel_id, user_id, role, utc_now_text());
    // False means nothing was written. The request is still logged and answered with the
    // membership it asked for, but the user gets no event.
    const bool written = store::channels::add_member(conn, added);
    log_activity_or_warn(conn, store::channels::workspace_of(conn, channel_id), caller,
                         "channel.member.add",
                         {{"channel_id", channel_id}, {"user_id", user_id}, {"role", role}});
    if (written) {
      try {
        if (const auto added_to = store::channels::find_record(conn, channel_id)) {
          // Goes to the added user alone and carries the whole channel record, so that the client
          // can show the channel without asking for it.
          events.to_user(user_id, UserEvent::channel_added(store::record_json(*added_to)));
        }
      } catch (const std::exception&) {
        // Nothing to announce; the membership stands.
      }
    }
    return store::record_json(added);
  });
  co_return HandlerResult{std::move(record), events.take()};
}

Async<HandlerResult> channel_member_remove(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = required_id(params, "channel_id");
  const std::uint64_t user_id = required_id(params, "user_id");
  const auto caller = require_caller(call.caller);
  Outbox events(state.bus);
  const bool removed = co_await write_unit(state, call, [&](db::Conn& conn) {
    // Leaving needs nothing; removing someone else needs the channel's admin or a manager.
    if (caller && *caller != user_id) {
      const auto channel = load_channel_for_membership(conn, channel_id);
      if (!store::channels::is_admin(conn, channel_id, *caller)) {
        check_permission(conn, call.caller, "channel.update", record_workspace(channel));
      }
    }
    // When there was no such membership the call answers removed: false and leaves neither an
    // activity entry nor an event, so repeating a removal is harmless.
    if (!store::channels::remove_member(conn, channel_id, user_id)) return false;
    log_activity_or_warn(conn, store::channels::workspace_of(conn, channel_id), caller,
                         "channel.member.remove",
                         {{"channel_id", channel_id}, {"user_id", user_id}});
    // Two events are needed because the membership is already gone: a message to the channel's
    // members no longer reaches the removed user, who is therefore told separately. The remaining
    // members learn who left.
    events.to_user(user_id, UserEvent::channel_removed(channel_id));
    events.to_channel(conn, channel_id, UserEvent::channel_member_left(channel_id, user_id));
    return true;
  });
  co_return HandlerResult{json{{"removed", removed}}, events.take()};
}

HandlerResult channel_member_list(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = required_id(params, "channel_id");
  json members = json::array();
  auto conn = state.db->read();
  // A channel the caller may not see answers with an empty list, where channel_get refuses the
  // call. A client cannot tell it from a channel without members.
  if (!visible_channel(*conn, call.caller, channel_id)) return members;
  for (const auto& listed : store::channels::members(*conn, channel_id)) {
    json member = store::record_json(listed.membership);
    // The key is left out, not set to null, when no name was found for the member.
    if (listed.user_name) member["user_name"] = *listed.user_name;
    members.push_back(std::move(member));
  }
  return members;
}

HandlerResult channel_find_dm(AppState& state, json params, const CallContext& call) {
  const std::uint64_t user_a = required_id(params, "user_a");
  const std::uint64_t user_b = required_id(params, "user_b");
  const auto caller = call.caller.user_id;
  // Only one of the two may ask whether they share a conversation.
  if (caller && *caller != user_a && *caller != user_b) {
    throw RpcError::permission_denied("not a channel member");
  }
  // The pair test above is skipped when there is no caller, so outside development mode such a
  // call has to end here. Both refusals use the same text, and both come before a database
  // connection is taken.
  if (!caller && !call.caller.dev_mode) throw RpcError::permission_denied("not a channel member");
  auto conn = state.db->read();
  const auto channel = store::channels::find_dm(*conn, user_a, user_b);
  // Two users without a shared conversation get null, which is a normal answer and not an error.
  return channel ? store::record_json(*channel) : json(nullptr);
}

// Each channel.* entry has a ticket.* twin bound to the same function, so changing a handler
// changes both names. Permission checks and activity entries keep the channel.* names whichever
// was called. Entries marked only_reads are the plain handlers, which use a read connection; the
// others are coroutines that go through write_unit, so a handler that starts to write must lose
// the mark.
constexpr std::array kMethods{
    Method{"channel.create", channel_create,
           "Creates a channel in a workspace; the caller becomes its admin member."},
    Method{"channel.get", channel_get, "One channel."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{"channel.list", channel_list,
           "The live (not archived) channels of a workspace, oldest first; dm and group_dm copies "
           "carry their members."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{"channel.update", channel_update,
           "Changes the name or description; announced to the members."},
    Method{"channel.archive", channel_archive,
           "Stamps archived_at; archived channels leave channel.list."},
    Method{"channel.delete", channel_delete,
           "Deletes the channel row (memberships and messages stay); announced to the former "
           "members."},
    Method{"channel.member.add", channel_member_add, "Adds a member."},
    Method{"channel.member.remove", channel_member_remove, "Removes a member."},
    Method{"channel.member.list", channel_member_list, "The members of a channel with their names."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"channel.find_dm", channel_find_dm,
           "The direct-message channel the two users share, or null."}
        .only_reads(),
    // The support front end speaks of tickets: the same handlers under a second name.
    Method{"ticket.create", channel_create,
           "Same as channel.create: Creates a channel in a workspace; the caller becomes its admin "
           "member."},
    Method{"ticket.get", channel_get, "Same as channel.get: One channel."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"ticket.list", channel_list,
           "Same as channel.list: The live (not archived) channels of a workspace, oldest first; "
           "dm and group_dm copies carry their members."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"ticket.update", channel_update,
           "Same as channel.update: Changes the name or description; announced to the members."},
    Method{"ticket.archive", channel_archive,
           "Same as channel.archive: Stamps archived_at; archived channels leave channel.list."},
    Method{"ticket.delete", channel_delete,
           "Same as channel.delete: Deletes the channel row (memberships and messages stay); "
           "announced to the former members."},
    Method{"ticket.member.add", channel_member_add, "Same as channel.member.add: Adds a member."},
    Method{"ticket.member.remove", channel_member_remove,
           "Same as channel.member.remove: Removes a member."},
    Method{"ticket.member.list", channel_member_list,
           "Same as channel.member.list: The members of a channel with their names."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"ticket.find_dm", channel_find_dm,
           "Same as channel.find_dm: The direct-message channel the two users share, or null."}
        .only_reads(),
};

}  // namespace

std::span<const Method> channel_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
