/*
 * Turns stored text into JSON records and back. Reading one record by id raises an internal error
 * when its text does not parse, while a listing carries on past such a row and lets its caller
 * choose between a null and a gap.
 */
#include "store/stored_records.hpp"

#include "call/rpc_error.hpp"
#include "db/db.hpp"

namespace orvo {

using nlohmann::json;

json parse_stored(const std::string& text) {
  json record = json::parse(text, nullptr, false);
  if (record.is_discarded()) throw RpcError::internal({"stored record is not valid JSON"});
  return record;
}

std::optional<json> load_record(db::Conn& conn, std::string_view sql, std::int64_t id) {
  auto stmt = conn.prepare(sql);
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return parse_stored(stmt.text(0));
}

json list_records(db::Conn& conn, std::string_view sql, Unparsable unparsable) {
  json records = json::array();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    json record = json::parse(stmt.text(0), nullptr, false);
    if (!record.is_discarded()) {
      records.push_back(std::move(record));
    } else if (unparsable == Unparsable::AsNull) {
      records.push_back(nullptr);
    }
  }
  return records;
}

std::string to_stored_text(const json& record) {
  // The default handler throws on invalid UTF-8, which would fail the write; this one puts U+FFFD
  // in its place.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvo
