#include "domain/listed_messages.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/preserialized.hpp"
#include "domain/attachments.hpp"
#include "domain/message_records.hpp"
#include "tables/stored_records.hpp"
#include "util/json_outline.hpp"

namespace orvo {

namespace {

using json_text::Kind;
using json_text::Member;
using nlohmann::json;

constexpr std::string_view kAttachments = "attachments";

// A record passed through as text: where its members start (after the opening brace).
struct AsStored {
  std::string_view members;
  bool empty;
};

struct Listed {
  std::variant<AsStored, json> record;
  std::optional<std::uint64_t> id;
};

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const Member* find_member(const std::vector<Member>& members, std::string_view key) {
  const auto it = std::find_if(members.begin(), members.end(),
                               [&](const Member& member) { return member.key == key; });
  return it == members.end() ? nullptr : &*it;
}

// Keys that sort after "attachments", strictly increasing and free of escapes, as the JSON
// library writes them: then decoding and encoding again would change how values are spelled
// (spaces, escapes, number forms), never what they are or their order.
bool in_stored_order(const std::vector<Member>& members) {
  std::string_view previous = kAttachments;
  for (const Member& member : members) {
    if (member.key <= previous || member.key.find('\\') != std::string_view::npos) return false;
    previous = member.key;
  }
  return true;
}

// The message id as decoding would read it, when the text settles it: plain digits are an id
// (or, beyond 64 bits, a float and so none), any other number needs decoding.
std::optional<std::optional<std::uint64_t>> id_from_text(const Member* id) {
  if (id == nullptr || id->kind != Kind::Number) return std::optional<std::uint64_t>();
  const std::string_view digits = id->value;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(value);
}

// nullopt for a record that is left out: soft-deleted, or not a JSON object.
std::optional<Listed> read_listed(std::string_view text) {
  const auto members = json_text::object_members(text);
  if (members && in_stored_order(*members)) {
    const Member* deleted = find_member(*members, "deleted_at");
    if (deleted != nullptr && deleted->kind == Kind::String) return std::nullopt;
    if (const auto id = id_from_text(find_member(*members, "id"))) {
      return Listed{AsStored{text.substr(text.find('{') + 1), members->empty()}, *id};
    }
  }
  auto message = parse_record(text, Unparsable::Skip);
  if (!message || !message->is_object() || is_deleted_message(*message)) return std::nullopt;
  const auto id = optional_id(*message, "id");
  return Listed{std::move(*message), id};
}

}  // namespace

PreserializedText listed_messages(db::Conn& conn, const std::vector<std::string>& stored) {
  std::vector<Listed> listed;
  listed.reserve(stored.size());
  std::vector<std::uint64_t> ids;
  for (const std::string& text : stored) {
    if (auto message = read_listed(text)) {
      if (message->id) ids.push_back(*message->id);
      listed.push_back(std::move(*message));
    }
  }
  const json files = ids.empty() ? json::object() : fetch_attachments_for_messages(conn, ids);
  const std::string no_files = "[]";

  std::string answer = "[";
  for (Listed& message : listed) {
    const auto it = message.id ? files.find(std::to_string(*message.id)) : files.end();
    if (answer.size() > 1) answer.push_back(',');
    if (auto* as_stored = std::get_if<AsStored>(&message.record)) {
      answer += R"({"attachments":)";
      answer += it != files.end() ? dump(*it) : no_files;
      if (!as_stored->empty) answer.push_back(',');
      answer.append(as_stored->members);
    } else {
      json& record = std::get<json>(message.record);
      record["attachments"] = it != files.end() ? *it : json::array();
      answer += dump(record);
    }
  }
  answer.push_back(']');
  return PreserializedText{std::move(answer)};
}

}  // namespace orvo
