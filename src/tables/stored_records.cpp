#include "tables/stored_records.hpp"

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"

namespace orvo {

using nlohmann::json;

json parse_stored(const std::string& text) {
  json record = json::parse(text, nullptr, false);
  if (record.is_discarded()) throw RpcError::internal({"stored record is not valid JSON"});
  return record;
}

std::optional<json> parse_record(std::string_view text, Unparsable unparsable) {
  json record = json::parse(text, nullptr, false);
  if (!record.is_discarded()) return record;
  switch (unparsable) {
    case Unparsable::AsNull:
      return json(nullptr);
    case Unparsable::AsEmptyObject:
      return json::object();
    case Unparsable::Skip:
      break;
  }
  return std::nullopt;
}

std::optional<json> load_record(db::Conn& conn, std::string_view sql, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(sql);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return parse_stored(stmt.text(0));
}

bool row_exists(db::Conn& conn, std::string_view sql, std::uint64_t id) {
  const auto row = lookup_id(id);
  return row && conn.query_int64_bound(sql, *row);
}

bool delete_row(db::Conn& conn, std::string_view sql, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return false;
  conn.prepare(sql).bind(1, *row).run();
  return conn.changes() > 0;
}

json list_records(db::Conn& conn, std::string_view sql, Unparsable unparsable) {
  json records = json::array();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    if (auto record = parse_record(stmt.text(0), unparsable)) records.push_back(std::move(*record));
  }
  return records;
}

std::string to_stored_text(const json& record) {
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvo
