// parse_input for every input record, on any JSON params: it either refuses them with a
// validation error whose wire form serialises, or returns a record that, written back as params
// in either the object or the array form, reads back unchanged (normalising is idempotent).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "fuzz_check.hpp"
#include "validation/records.hpp"

namespace {

using nlohmann::json;
using namespace orvo;

template <typename T>
json to_json(const T& value) {
  return value;
}

template <TextKind K>
json to_json(const Text<K>& text) {
  return text.value;
}

json to_json(Role role) {
  return role_name(role);
}

template <typename T>
json to_json(const std::optional<T>& value) {
  return value ? to_json(*value) : json(nullptr);
}

template <typename Record>
json as_object(const Record& record) {
  json params = json::object();
  record_reading::for_each_field<Record>([&](const auto& decl, auto) {
    const json value = to_json(record.*(decl.member));
    if (!value.is_null()) params[std::string(decl.name)] = value;
  });
  return params;
}

template <typename Record>
json as_array(const Record& record) {
  json params = json::array();
  record_reading::for_each_field<Record>(
      [&](const auto& decl, auto) { params.push_back(to_json(record.*(decl.member))); });
  return params;
}

template <typename Record>
void check_record(const json& params) {
  Record record;
  try {
    record = parse_input<Record>(params);
  } catch (const RpcError& error) {
    FUZZ_REQUIRE(error.kind() == RpcError::Kind::Validation);
    // Strict on purpose: the text was made from valid UTF-8 and must still be valid.
    const std::string wire = error.to_wire().dump();
    FUZZ_REQUIRE(!wire.empty());
    return;
  }
  const json written = as_object(record);
  FUZZ_REQUIRE(as_object(parse_input<Record>(written)) == written);
  FUZZ_REQUIRE(as_object(parse_input<Record>(as_array(record))) == written);
}

template <typename... Records>
void check_records(const json& params) {
  (check_record<Records>(params), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json params = json::parse(data, data + size, nullptr, false);
  if (params.is_discarded()) return 0;
  check_records<WorkspaceCreate, WorkspaceUpdate, UserCreate, UserUpdate, GroupCreate, GroupUpdate,
                ChannelCreate, ChannelUpdate, MessageSend, MessageUpdate, DocumentCreate,
                DocumentUpdate, DocumentShare>(params);
  return 0;
}
