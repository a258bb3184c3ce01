#pragma once
// Typed records over the JSON objects kept in `data` columns. A record names the members its
// code works with; every other member of the stored object stays in `rest` and is written back
// as it was, so reading a record and writing it again changes nothing its code did not change.
//
// A record type lists its named members once, as the input records do:
//
//   struct Workspace {
//     std::optional<std::int64_t> id;
//     std::optional<std::string> name;
//     nlohmann::json rest = nlohmann::json::object();
//     static constexpr auto members() {
//       return std::make_tuple(member("id", &Workspace::id), member("name", &Workspace::name));
//     }
//   };
//
// A named member is `std::optional<T>` or, where a stored null means something else than an
// absent key, `Nullable<T>`; T is `std::int64_t` (a JSON integer within its range, not a float
// such as 1.0) or `std::string`. A stored value of another JSON type (a row written by plain
// SQL) is left in `rest` and the member reads as absent, so writing the record back restores it;
// for `std::optional<T>` a stored null is such a value. Writing puts every present member over
// `rest`; an absent one writes nothing, so whatever `rest` keeps under its key stays.
//
// A stored value that is no object (a row written by plain SQL) names nothing and is all `rest`;
// writing a present member into it fails as nlohmann's `operator[]` does, except that null
// becomes an object.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvo::store {

struct Null {};
inline constexpr Null kNull{};

// A member that is absent, null, or a value.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(Null) : null_(true) {}
  Nullable(T value) : value_(std::move(value)) {}

  bool is_absent() const { return !null_ && !value_; }
  bool is_null() const { return null_; }
  const std::optional<T>& value() const { return value_; }

  bool operator==(const Nullable&) const = default;

 private:
  bool null_ = false;
  std::optional<T> value_;
};

template <typename Record, typename Field>
struct MemberDecl {
  const char* key;
  Field Record::*field;
};

template <typename Record, typename Field>
constexpr MemberDecl<Record, Field> member(const char* key, Field Record::*field) {
  return {key, field};
}

namespace record_detail {

// The stored value as T, or nothing when its JSON type is not T's.
inline std::optional<std::int64_t> as(const nlohmann::json& value, std::int64_t*) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<std::string> as(const nlohmann::json& value, std::string*) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

template <typename T>
std::optional<T> as(const nlohmann::json& value) {
  return as(value, static_cast<T*>(nullptr));
}

template <typename T>
void take(nlohmann::json& rest, const char* key, std::optional<T>& member) {
  if (!rest.is_object()) return;
  const auto found = rest.find(key);
  if (found == rest.end()) return;
  if ((member = as<T>(*found))) rest.erase(found);
}

template <typename T>
void take(nlohmann::json& rest, const char* key, Nullable<T>& member) {
  if (!rest.is_object()) return;
  const auto found = rest.find(key);
  if (found == rest.end()) return;
  if (found->is_null()) {
    member = kNull;
  } else if (auto value = as<T>(*found)) {
    member = std::move(*value);
  } else {
    return;
  }
  rest.erase(found);
}

template <typename T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& member) {
  if (member) out[key] = *member;
}

template <typename T>
void put(nlohmann::json& out, const char* key, const Nullable<T>& member) {
  if (member.is_null()) {
    out[key] = nullptr;
  } else if (member.value()) {
    out[key] = *member.value();
  }
}

}  // namespace record_detail

// The record of a stored value.
template <typename Record>
Record read_record(nlohmann::json stored) {
  Record record;
  std::apply(
      [&](const auto&... decl) {
        (record_detail::take(stored, decl.key, record.*decl.field), ...);
      },
      Record::members());
  record.rest = std::move(stored);
  return record;
}

// The stored value of a record: `rest` with the present members over it.
template <typename Record>
nlohmann::json record_json(const Record& record) {
  nlohmann::json out = record.rest;
  std::apply(
      [&](const auto&... decl) { (record_detail::put(out, decl.key, record.*decl.field), ...); },
      Record::members());
  return out;
}

// An update's given field: sets the member and notes its key in `changed` (an array). Checked
// text types store their text.
template <typename T, typename Given>
void set_if_given(std::optional<T>& member, nlohmann::json& changed, const char* key,
                  const std::optional<Given>& given) {
  if (!given) return;
  if constexpr (requires { given->value; }) {
    member = given->value;
  } else {
    member = *given;
  }
  changed.push_back(key);
}

}  // namespace orvo::store
