#pragma once
// Documents: the look-up their handlers share. Runs on the locked connection and throws
// database failures.
//
// Records that do not parse: a document's is Internal; `all` leaves them out.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo::store::documents {

// The stored document. Documents have no not-found answer: a missing one (an id beyond SQLite's
// range included) is Internal "document {id} not found", like any other failed look-up.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

// Every document's record, deleted ones included, in id order.
nlohmann::json all(db::Conn& conn);

}  // namespace orvo::store::documents
