/*
 * Plain data structs whose static fields() tuple drives parse_input: its names are matched against
 * object keys, its positions against array elements, and the member types select the readers.
 * Reordering a tuple therefore changes the array form, while reordering the members alone does
 * not. kName appears in the error texts for params of the wrong shape and for an array that is too
 * short. Reading checks form only: an id is any unsigned 64-bit number, and nothing here tests
 * that it exists.
 */
#pragma once
// The input records of the create and update methods, read with parse_input<Record>(params).
// `caller_id` is the development user picker's parameter: the pipeline settles the caller from
// it before a handler runs, and handlers take the caller from their call's context. The records
// list it only so that it stays accepted where it always was, by name and in its place in the
// array form.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "validation/record_reader.hpp"

namespace orvo {

using Id = std::uint64_t;
using IdList = std::vector<std::uint64_t>;

// In the array form all four places must be filled, with null for an absent optional: ["Team",
// null, null, null]. The array ["Team"] fails with "invalid length 1, expected struct
// WorkspaceCreate with 4 elements".
struct WorkspaceCreate {
  static constexpr std::string_view kName = "WorkspaceCreate";
  Name name;
  std::optional<Description> description;
  // Any string passes, the empty one included; no form or length is checked while reading.
  std::optional<std::string> avatar_url;
  std::optional<Id> caller_id;
  // Must stay usable in constant expressions, because for_each_field keeps the tuple in a
  // constexpr variable and takes the number of fields from its type.
  static constexpr auto fields() {
    using R = WorkspaceCreate;
    return std::make_tuple(field("name", &R::name), field("description", &R::description),
                           field("avatar_url", &R::avatar_url), field("caller_id", &R::caller_id));
  }
};

// A missing name and a null name both leave the member empty, so users of the record cannot tell
// them apart. An empty description is different: it arrives as a present, empty value.
struct WorkspaceUpdate {
  static constexpr std::string_view kName = "WorkspaceUpdate";
  // Zero until read, since parse_input starts from Record{}. A missing id throws, so a finished
  // record holds zero only when the request sent it.
  Id id;
  std::optional<Name> name;
  std::optional<Description> description;
  std::optional<std::string> avatar_url;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = WorkspaceUpdate;
    return std::make_tuple(field("id", &R::id), field("name", &R::name),
                           field("description", &R::description),
                           field("avatar_url", &R::avatar_url), field("caller_id", &R::caller_id));
  }
};

struct UserCreate {
  static constexpr std::string_view kName = "UserCreate";
  Name name;
  // Null or absence means no email, but an empty string is refused, because a given value must
  // parse as an address.
  std::optional<Email> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> alias;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = UserCreate;
    return std::make_tuple(field("name", &R::name), field("email", &R::email),
                           field("avatar_url", &R::avatar_url), field("color", &R::color),
                           field("alias", &R::alias), field("caller_id", &R::caller_id));
  }
};

// The places after id follow the order of UserCreate, shifted by one. An array meant for
// UserCreate fails at once, as its name lands in id: "invalid type: string "Ann", expected u64".
struct UserUpdate {
  static constexpr std::string_view kName = "UserUpdate";
  Id id;
  std::optional<Name> name;
  std::optional<Email> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> alias;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = UserUpdate;
    return std::make_tuple(field("id", &R::id), field("name", &R::name), field("email", &R::email),
                           field("avatar_url", &R::avatar_url), field("color", &R::color),
                           field("alias", &R::alias), field("caller_id", &R::caller_id));
  }
};

// workspace_id and workspace_ids may both be given, or neither; reading does not reconcile them.
// They stand before the required name, so an array can start with null: [null, [1, 2], "Ops",
// null, null, null].
struct GroupCreate {
  static constexpr std::string_view kName = "GroupCreate";
  std::optional<Id> workspace_id;
  std::optional<IdList> workspace_ids;
  Name name;
  std::optional<Description> description;
  std::optional<Id> created_by;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = GroupCreate;
    return std::make_tuple(field("workspace_id", &R::workspace_id),
                           field("workspace_ids", &R::workspace_ids), field("name", &R::name),
                           field("description", &R::description),
                           field("created_by", &R::created_by), field("caller_id", &R::caller_id));
  }
};

struct GroupUpdate {
  static constexpr std::string_view kName = "GroupUpdate";
  Id id;
  std::optional<Name> name;
  std::optional<Description> description;
  // An empty array gives a present, empty list, distinct from null or absence. Order and
  // duplicates are kept as sent.
  std::optional<IdList> workspace_ids;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = GroupUpdate;
    return std::make_tuple(
        field("id", &R::id), field("name", &R::name), field("description", &R::description),
        field("workspace_ids", &R::workspace_ids), field("caller_id", &R::caller_id));
  }
};

struct ChannelCreate {
  static constexpr std::string_view kName = "ChannelCreate";
  Id workspace_id;
  Name name;
  std::optional<Description> description;
  // Taken as any string; reading does not compare it with a set of known kinds.
  std::optional<std::string> kind;
  // Only JSON true and false are read: 1 fails with "invalid type: integer `1`, expected a
  // boolean".
  std::optional<bool> is_private;
  std::optional<Id> created_by;
  std::optional<Id> caller_id;
  // Follows caller_id in the tuple too, so in the array form caller_id is at index 6 and this at
  // index 7.
  std::optional<IdList> peer_ids;
  static constexpr auto fields() {
    using R = ChannelCreate;
    return std::make_tuple(field("workspace_id", &R::workspace_id), field("name", &R::name),
                           field("description", &R::description), field("kind", &R::kind),
                           field("is_private", &R::is_private), field("created_by", &R::created_by),
                           field("caller_id", &R::caller_id), field("peer_ids", &R::peer_ids));
  }
};

// kind, is_private and peer_ids are not fields here, so an object that names one is refused as
// having an unknown field, not silently accepted.
struct ChannelUpdate {
  static constexpr std::string_view kName = "ChannelUpdate";
  Id id;
  std::optional<Name> name;
  std::optional<Description> description;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = ChannelUpdate;
    return std::make_tuple(field("id", &R::id), field("name", &R::name),
                           field("description", &R::description),
                           field("caller_id", &R::caller_id));
  }
};

// Reading requires only channel_id, so a record with neither content nor attachment_ids can come
// out of parse_input.
struct MessageSend {
  static constexpr std::string_view kName = "MessageSend";
  Id channel_id;
  std::optional<Id> user_id;
  std::optional<std::string> content;  // checked as MessageContent by the handler
  std::optional<Id> thread_id;
  std::optional<IdList> attachment_ids;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = MessageSend;
    return std::make_tuple(field("channel_id", &R::channel_id), field("user_id", &R::user_id),
                           field("content", &R::content), field("thread_id", &R::thread_id),
                           field("attachment_ids", &R::attachment_ids),
                           field("caller_id", &R::caller_id));
  }
};

struct MessageUpdate {
  static constexpr std::string_view kName = "MessageUpdate";
  Id id;
  // Required and checked while reading: null gives "invalid type: null, expected a string", and
  // blank text is refused.
  MessageContent content;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = MessageUpdate;
    return std::make_tuple(field("id", &R::id), field("content", &R::content),
                           field("caller_id", &R::caller_id));
  }
};

struct DocumentCreate {
  static constexpr std::string_view kName = "DocumentCreate";
  Id workspace_id;
  Title title;
  std::optional<Id> channel_id;
  std::optional<Id> created_by;
  // An empty string is valid content, since this kind has an upper limit and no lower one.
  std::optional<DocumentContent> content;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = DocumentCreate;
    return std::make_tuple(field("workspace_id", &R::workspace_id), field("title", &R::title),
                           field("channel_id", &R::channel_id), field("created_by", &R::created_by),
                           field("content", &R::content), field("caller_id", &R::caller_id));
  }
};

// Has no workspace_id or channel_id field, so an object that carries either is refused.
struct DocumentUpdate {
  static constexpr std::string_view kName = "DocumentUpdate";
  Id id;
  std::optional<Title> title;
  std::optional<DocumentContent> content;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = DocumentUpdate;
    return std::make_tuple(field("id", &R::id), field("title", &R::title),
                           field("content", &R::content), field("caller_id", &R::caller_id));
  }
};

struct DocumentShare {
  static constexpr std::string_view kName = "DocumentShare";
  // Two required ids of the same type stand side by side, so swapped elements in the array form
  // are read without an error.
  Id document_id;
  Id user_id;
  // Stays empty when absent or null; no default role is filled in here.
  std::optional<Role> role;
  std::optional<Id> caller_id;
  static constexpr auto fields() {
    using R = DocumentShare;
    return std::make_tuple(field("document_id", &R::document_id), field("user_id", &R::user_id),
                           field("role", &R::role), field("caller_id", &R::caller_id));
  }
};

}  // namespace orvo
