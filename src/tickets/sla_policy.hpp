#pragma once
// A workspace's SLA policy: response and resolution targets per priority, counted on its
// business calendar, and how many calendar days a solved ticket waits before it is closed.
// Read from a caller's input once, whole, and written back as the policy record.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tickets/business_calendar.hpp"

namespace orvo::tickets {

// Ticket priorities, lowest first.
inline constexpr std::array<std::string_view, 4> kPriorities{"low", "normal", "high", "urgent"};

inline constexpr int kDefaultAutoCloseDays = 4;
// Bounds that keep due times within reach of the arithmetic: a year of minutes, ten years of
// days.
inline constexpr std::int64_t kMaxTargetMinutes = 366 * 24 * 60;
inline constexpr int kMaxAutoCloseDays = 3660;

// A priority's targets; either may be absent, and that priority then has no such due time.
struct Targets {
  std::optional<std::int64_t> first_response_minutes;
  std::optional<std::int64_t> resolution_minutes;
};

// The calendar as given: its zone, each weekday's ranges (Monday first) and holidays as days
// since 1970-01-01.
struct CalendarSpec {
  std::string time_zone;
  WeeklyHours weekly;
  std::set<std::int64_t> holidays;
};

struct SlaPolicy {
  std::array<Targets, kPriorities.size()> targets;  // indexed as kPriorities
  std::optional<CalendarSpec> calendar;             // none: around the clock
  int auto_close_days = kDefaultAutoCloseDays;

  // The targets of `priority`, one of kPriorities; none for any other text.
  std::optional<Targets> targets_of(std::string_view priority) const;
  BusinessCalendar business_calendar() const;
};

// Reads `targets`, `calendar` and `auto_close_days` from sla.policy.set's params (other members
// are the caller's to read). Throws RpcError Validation with the offending `field` (a dotted
// path such as "calendar.weekly.mon") and `reason`: "missing", "invalid_format" (not the form
// asked for) or "invalid" (the right form, a value that cannot be kept: an unknown priority or
// zone, a range that does not start before it ends, overlapping ranges, a week with no open
// minute, a number out of bounds).
SlaPolicy read_sla_policy(const nlohmann::json& params);

// The policy record: the input's keys in their canonical form ("HH:MM" ranges in order,
// holidays ascending, every priority that has a target) with `workspace_id` and `updated_at`.
nlohmann::json sla_policy_record(const SlaPolicy& policy, std::uint64_t workspace_id,
                                 const std::string& updated_at);

}  // namespace orvo::tickets
