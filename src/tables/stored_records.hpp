#pragma once
// Reading the JSON records kept in the `data` columns, and writing them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo {

// The parsed record; stored text that does not parse is Internal "stored record is not valid
// JSON".
nlohmann::json parse_stored(const std::string& text);

// What a read does with a row whose `data` does not parse, where that is not a failure. Each
// store names the one it applies at the top of its header.
enum class Unparsable {
  AsNull,         // null in the row's place
  AsEmptyObject,  // {} in the row's place
  Skip,           // the row is left out
};

// The record of `text`, or what `unparsable` puts in its place; nothing only for Skip.
std::optional<nlohmann::json> parse_record(std::string_view text, Unparsable unparsable);

// The record of the one row `sql` (with ?1 = id) selects, or nothing without a row (an id
// beyond SQLite's range names none). A record that does not parse is Internal (parse_stored).
std::optional<nlohmann::json> load_record(db::Conn& conn, std::string_view sql, std::uint64_t id);

// Whether `sql` (with ?1 = id) selects a row; an id beyond SQLite's range names none.
bool row_exists(db::Conn& conn, std::string_view sql, std::uint64_t id);

// Runs the delete `sql` (with ?1 = id); whether it took a row. An id beyond SQLite's range names
// none.
bool delete_row(db::Conn& conn, std::string_view sql, std::uint64_t id);

// The records of every row `sql` selects (first column), in row order.
nlohmann::json list_records(db::Conn& conn, std::string_view sql, Unparsable unparsable);

// An update's given field: sets `key` in the record and notes it in `changed` (an array).
// Checked text types store their text.
template <typename T>
void set_if_given(nlohmann::json& record, nlohmann::json& changed, const char* key,
                  const std::optional<T>& value) {
  if (!value) return;
  if constexpr (requires { value->value; }) {
    record[key] = value->value;
  } else {
    record[key] = *value;
  }
  changed.push_back(key);
}

// Compact JSON with sorted keys, as every stored object is written.
std::string to_stored_text(const nlohmann::json& record);

}  // namespace orvo
