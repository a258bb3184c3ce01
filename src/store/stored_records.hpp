#pragma once
// Reading the JSON records kept in the `data` columns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo {

// The parsed record; stored text that does not parse is an internal failure.
nlohmann::json parse_stored(const std::string& text);

// The record of the one row `sql` (with ?1 = id) selects, or nothing without a row.
std::optional<nlohmann::json> load_record(db::Conn& conn, std::string_view sql, std::int64_t id);

// What a listing does with a row whose text does not parse.
enum class Unparsable { AsNull, Skip };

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
