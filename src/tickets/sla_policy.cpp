/*
 * Turns a request's JSON into an SLA policy and a policy back into the JSON record that is stored
 * or returned. Reading goes field by field, and the first fault throws an invalid-field error
 * carrying the path of the field, such as calendar.weekly.mon. Rules that span several ranges are
 * left to BusinessCalendar, which read_calendar builds once as a check and whose refusals it
 * translates into the same kind of error. Text taken from the request passes through echoed before
 * it appears in a message.
 */
#include "tickets/sla_policy.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "call/rpc_error.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"

namespace orvo::tickets {

namespace {

using nlohmann::json;

// The order must match WeeklyHours, where index 0 is Monday. The same index is used to read a
// weekday, to name the day in a refusal and to write the record.
constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu",
                                                    "fri", "sat", "sun"};

// Being noreturn matters to the callers: they dereference pointers and optionals right after a
// check that ends in refuse.
[[noreturn]] void refuse(const std::string& field, const char* reason, const std::string& message) {
  throw RpcError::invalid_field(message, field, reason);
}

// Treats an explicit null like an absent member, so callers need a single test for both. The
// pointer refers into `object` and is valid only as long as that is.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// A whole number in [1, max]; `field` names it in the error.
std::int64_t bounded_count(const json& value, const std::string& field, std::int64_t max) {
  // Only JSON integers pass; 5.0 is a floating-point value and is refused although it is whole.
  if (!value.is_number_integer()) {
    refuse(field, "invalid_format", fmt::format("{} must be a whole number", field));
  }
  // Beyond the range of a signed 64-bit number reads as unsigned; both are out of bounds.
  if (value.is_number_unsigned()
          ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)
          : (value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > max)) {
    refuse(field, "invalid", fmt::format("{} must be between 1 and {}", field, max));
  }
  return value.get<std::int64_t>();
}

Targets read_targets(const json& value, const std::string& field) {
  if (!value.is_object()) {
    refuse(field, "invalid_format", fmt::format("{} must be an object of targets", field));
  }
  Targets targets;
  for (const auto& [name, minutes] : value.items()) {
    const std::string at = field + "." + echoed(name);
    std::optional<std::int64_t>* target =
        name == "first_response_minutes" ? &targets.first_response_minutes
        : name == "resolution_minutes"   ? &targets.resolution_minutes
                                         : nullptr;
    if (target == nullptr) refuse(at, "invalid", fmt::format("unknown target '{}'", echoed(name)));
    // A null leaves the target unset, the same as not naming it.
    if (!minutes.is_null()) *target = bounded_count(minutes, at, kMaxTargetMinutes);
  }
  return targets;
}

std::array<Targets, kPriorities.size()> read_all_targets(const json& params) {
  const json* value = member(params, "targets");
  if (value == nullptr) refuse("targets", "missing", "targets is required");
  if (!value->is_object()) {
    refuse("targets", "invalid_format", "targets must be an object of priorities");
  }
  // Priorities that the request does not name keep empty targets.
  std::array<Targets, kPriorities.size()> targets;
  for (const auto& [name, priority_targets] : value->items()) {
    const auto index = index_of(kPriorities, name);
    if (!index) {
      refuse("targets." + echoed(name), "invalid",
             fmt::format("unknown priority '{}'", echoed(name)));
    }
    // The name matched a known priority, so it goes into the path as it is. A null here is refused
    // by read_targets, which wants an object, unlike a null for a single target.
    targets[*index] = read_targets(priority_targets, "targets." + name);
  }
  return targets;
}

// Only the end may be "24:00", so ["22:00", "24:00"] gives {1320, 1440}. The order of the two
// times is not checked here: ["17:00", "09:00"] passes and is refused when read_calendar builds
// the calendar.
OpenRange read_range(const json& value, const std::string& field) {
  const bool pair =
      value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string();
  const auto start =
      pair ? parse_clock_time(value[0].get_ref<const std::string&>(), false) : std::nullopt;
  const auto end =
      pair ? parse_clock_time(value[1].get_ref<const std::string&>(), true) : std::nullopt;
  if (!start || !end) {
    refuse(field, "invalid_format",
           fmt::format("{} must hold [\"HH:MM\", \"HH:MM\"] ranges", field));
  }
  return {*start, *end};
}

WeeklyHours read_weekly(const json& calendar) {
  const json* value = member(calendar, "weekly");
  if (value == nullptr) refuse("calendar.weekly", "missing", "calendar.weekly is required");
  if (!value->is_object()) {
    refuse("calendar.weekly", "invalid_format", "calendar.weekly must be an object of weekdays");
  }
  // Days that are not named stay without ranges and so are closed; an empty list says the same.
  WeeklyHours weekly;
  for (const auto& [name, ranges] : value->items()) {
    const std::string field = "calendar.weekly." + echoed(name);
    const auto day = index_of(kWeekdays, name);
    if (!day) refuse(field, "invalid", fmt::format("unknown weekday '{}'", echoed(name)));
    if (!ranges.is_array()) {
      refuse(field, "invalid_format", fmt::format("{} must be a list of ranges", field));
    }
    for (const json& range : ranges) weekly[*day].push_back(read_range(range, field));
  }
  return weekly;
}

std::set<std::int64_t> read_holidays(const json& calendar) {
  std::set<std::int64_t> holidays;
  const json* value = member(calendar, "holidays");
  if (value == nullptr) return holidays;
  const bool list = value->is_array();
  // A value that is not a list gives the loop nothing to visit and is refused after it. Repeated
  // dates collapse in the set.
  for (const json& date : list ? *value : json::array()) {
    const auto day =
        date.is_string() ? parse_local_date(date.get_ref<const std::string&>()) : std::nullopt;
    if (!day) {
      refuse("calendar.holidays", "invalid_format",
             "calendar.holidays must be a list of \"YYYY-MM-DD\" dates");
    }
    holidays.insert(*day);
  }
  if (!list) {
    refuse("calendar.holidays", "invalid_format",
           "calendar.holidays must be a list of \"YYYY-MM-DD\" dates");
  }
  return holidays;
}

// Nothing means no calendar was given, which business_calendar later turns into round-the-clock
// time.
std::optional<CalendarSpec> read_calendar(const json& params) {
  const json* value = member(params, "calendar");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) {
    refuse("calendar", "invalid_format", "calendar must be an object or null");
  }
  const json* zone = member(*value, "time_zone");
  if (zone == nullptr) refuse("calendar.time_zone", "missing", "calendar.time_zone is required");
  if (!zone->is_string()) {
    refuse("calendar.time_zone", "invalid_format", "calendar.time_zone must be an IANA zone name");
  }
  // Braced initialisation runs left to right, so a fault in the weekly hours is reported before
  // one in the holidays.
  CalendarSpec spec{zone->get<std::string>(), read_weekly(*value), read_holidays(*value)};
  try {
    // Made once here so that every fault is found while the caller is still there.
    const BusinessCalendar check(spec.time_zone, spec.weekly, spec.holidays);
  } catch (const CalendarRefused& refused) {
    // Every case ends in refuse, which throws, so no case falls through to the next and a refused
    // spec is never returned.
    switch (refused.part()) {
      case CalendarRefused::Part::Zone:
        refuse("calendar.time_zone", "invalid",
               fmt::format("unknown time zone '{}'", echoed(spec.time_zone)));
      case CalendarRefused::Part::Day: {
        const std::string field = "calendar.weekly." + std::string(kWeekdays[refused.day()]);
        refuse(
            field, "invalid",
            fmt::format("{}: ranges must each start before they end and must not overlap", field));
      }
      case CalendarRefused::Part::Week:
        refuse("calendar.weekly", "invalid", "the calendar has no open minute in a week");
    }
  }
  return spec;
}

// The inverse of parse_clock_time: 570 gives "09:30", and 1440 gives "24:00", which reads back as
// the end of a range.
std::string clock_text(int minutes) {
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// A day since 1970-01-01 as "YYYY-MM-DD": the date part of its midnight's text time.
std::string date_text(std::int64_t day) {
  // Day 1 is 86400 seconds, whose text begins with 1970-01-02.
  return utc_text(day * 24 * 60 * 60).substr(0, 10);
}

json calendar_record(const CalendarSpec& spec) {
  json weekly = json::object();
  for (std::size_t day = 0; day < kWeekdays.size(); ++day) {
    if (spec.weekly[day].empty()) continue;
    // The spec still holds the ranges in the order they were sent, because the check in
    // read_calendar sorted its own copy. Sorting here makes the record independent of that order.
    std::vector<OpenRange> ranges = spec.weekly[day];
    std::sort(ranges.begin(), ranges.end(),
              [](const OpenRange& a, const OpenRange& b) { return a.start < b.start; });
    json listed = json::array();
    for (const OpenRange& range : ranges) {
      listed.push_back(json::array({clock_text(range.start), clock_text(range.end)}));
    }
    weekly[std::string(kWeekdays[day])] = std::move(listed);
  }
  json holidays = json::array();
  // The set iterates in ascending order, so the dates come out sorted.
  for (const std::int64_t day : spec.holidays) holidays.push_back(date_text(day));
  return {{"holidays", std::move(holidays)}, {"time_zone", spec.time_zone}, {"weekly", weekly}};
}

}  // namespace

// Nothing means an unknown priority; a known one without targets gives a Targets with both fields
// unset.
std::optional<Targets> SlaPolicy::targets_of(std::string_view priority) const {
  const auto index = index_of(kPriorities, priority);
  if (!index) return std::nullopt;
  return targets[*index];
}

// Builds a new calendar on each call, looking up the zone and sorting the ranges again, so a
// caller with many computations should keep the result. A spec that did not come through
// read_calendar can make this throw CalendarRefused.
BusinessCalendar SlaPolicy::business_calendar() const {
  if (!calendar) return BusinessCalendar::around_the_clock();
  return BusinessCalendar(calendar->time_zone, calendar->weekly, calendar->holidays);
}

// Reads the targets, then the calendar, then the closing days, so a request with several faults
// reports the earliest in that order. Without auto_close_days the policy keeps its default, and
// other top-level members are ignored.
SlaPolicy read_sla_policy(const json& params) {
  SlaPolicy policy;
  policy.targets = read_all_targets(params);
  policy.calendar = read_calendar(params);
  if (const json* days = member(params, "auto_close_days")) {
    policy.auto_close_days =
        static_cast<int>(bounded_count(*days, "auto_close_days", kMaxAutoCloseDays));
  }
  return policy;
}

json sla_policy_record(const SlaPolicy& policy, std::uint64_t workspace_id,
                       const std::string& updated_at) {
  json targets = json::object();
  for (std::size_t i = 0; i < kPriorities.size(); ++i) {
    const Targets& target = policy.targets[i];
    json kept = json::object();
    if (target.first_response_minutes)
      kept["first_response_minutes"] = *target.first_response_minutes;
    if (target.resolution_minutes) kept["resolution_minutes"] = *target.resolution_minutes;
    // A priority without any target is left out, which loses nothing: read_all_targets starts each
    // priority empty.
    if (!kept.empty()) targets[std::string(kPriorities[i])] = std::move(kept);
  }
  return {{"auto_close_days", policy.auto_close_days},
          {"calendar", policy.calendar ? calendar_record(*policy.calendar) : json(nullptr)},
          {"targets", std::move(targets)},
          {"updated_at", updated_at},
          {"workspace_id", workspace_id}};
}

}  // namespace orvo::tickets
