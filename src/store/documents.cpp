/*
 * Loads document records as JSON through the shared record helpers, singly by id or as a whole
 * list.
 */
#include "store/documents.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "store/stored_records.hpp"

namespace orvo::store::documents {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM documents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT data FROM documents ORDER BY id";

}  // namespace

nlohmann::json get(db::Conn& conn, std::uint64_t id) {
  auto document = load_record(conn, kSelect, id);
  if (!document) throw RpcError::internal({fmt::format("document {} not found", id)});
  // `*document` is an lvalue inside the optional, so without the move the whole JSON value would
  // be copied.
  return std::move(*document);
}

nlohmann::json all(db::Conn& conn) {
  return list_records(conn, kSelectAll, Unparsable::Skip);
}

}  // namespace orvo::store::documents
