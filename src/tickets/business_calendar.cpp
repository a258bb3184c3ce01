/*
 * Computes with opening hours by turning each local day into intervals of real instants. The
 * constructor sorts and checks the weekly ranges, and open_intervals relies on that order when it
 * maps a day's ranges through the time zone. Adding open time and measuring it both walk day by
 * day over those intervals, clipping them to the instants asked about. A calendar without a zone
 * skips all this and counts plain elapsed seconds.
 */
#include "tickets/business_calendar.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <date/date.h>
#include <date/tz.h>

namespace orvo::tickets {

namespace {

constexpr int kMinutesPerDay = 24 * 60;
// Open time is never more than a week away, but holidays may close days in a row; beyond this
// many days the calendar is treated as closed for good.
constexpr std::int64_t kLongestSearchDays = 366 * 100;

std::optional<int> two_digits(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
    return std::nullopt;
  }
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// Has no overflow guard, so it suits only short text; parse_local_date passes slices of two or
// four characters.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// `sorted` is ordered by start.
void check_day(const std::vector<OpenRange>& sorted, int day) {
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const OpenRange& range = sorted[i];
    if (range.start < 0 || range.end > kMinutesPerDay || range.start >= range.end) {
      throw CalendarRefused(
          CalendarRefused::Part::Day, day,
          "weekday " + std::to_string(day) + ": a range must start before it ends, within the day");
    }
    // Comparing neighbours is enough because the ranges are sorted by start. Ranges may touch:
    // 540-720 followed by 720-1020 passes, while a second start of 719 is refused.
    if (i > 0 && range.start < sorted[i - 1].end) {
      throw CalendarRefused(CalendarRefused::Part::Day, day,
                            "weekday " + std::to_string(day) + ": ranges overlap");
    }
  }
}

}  // namespace

std::optional<int> parse_clock_time(std::string_view text, bool end_of_day) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const auto hours = two_digits(text.substr(0, 2));
  const auto minutes = two_digits(text.substr(3, 2));
  if (!hours || !minutes || *minutes > 59) return std::nullopt;
  if (*hours == 24 && *minutes == 0 && end_of_day) return kMinutesPerDay;
  if (*hours > 23) return std::nullopt;
  // "09:30" gives 9 * 60 + 30 = 570.
  return *hours * 60 + *minutes;
}

std::optional<std::int64_t> parse_local_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  const date::year_month_day date{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                  date::day{static_cast<unsigned>(*day)}};
  // Catches well-formed dates that do not exist, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date::sys_days(date).time_since_epoch().count();
}

BusinessCalendar BusinessCalendar::around_the_clock() {
  return BusinessCalendar();
}

BusinessCalendar::BusinessCalendar(std::string_view zone, WeeklyHours weekly,
                                   std::set<std::int64_t> holidays)
    : weekly_(std::move(weekly)), holidays_(std::move(holidays)) {
  try {
    zone_ = date::locate_zone(std::string(zone));
  } catch (const std::runtime_error&) {
    throw CalendarRefused(CalendarRefused::Part::Zone, 0,
                          "unknown time zone: " + std::string(zone));
  }
  bool open = false;
  for (std::size_t day = 0; day < weekly_.size(); ++day) {
    // Sorting comes before check_day, which compares only neighbours, and it also lets
    // open_intervals return its intervals in time order.
    std::sort(weekly_[day].begin(), weekly_[day].end(),
              [](const OpenRange& a, const OpenRange& b) { return a.start < b.start; });
    check_day(weekly_[day], static_cast<int>(day));
    open = open || !weekly_[day].empty();
  }
  if (!open) throw CalendarRefused(CalendarRefused::Part::Week, 0, "the week has no open minute");
}

std::int64_t BusinessCalendar::local_day_of(std::int64_t instant) const {
  const auto local = zone_->to_local(date::sys_seconds(std::chrono::seconds(instant)));
  // Rounds down rather than towards zero, so a local time one second before 1970 falls on day -1,
  // not day 0.
  return date::floor<date::days>(local).time_since_epoch().count();
}

std::vector<BusinessCalendar::Interval> BusinessCalendar::open_intervals(
    std::int64_t local_day) const {
  std::vector<Interval> intervals;
  if (holidays_.contains(local_day)) return intervals;
  const date::local_days day{date::days(local_day)};
  // c_encoding counts from Sunday as 0, while weekly_ starts on Monday: Sunday becomes (0 + 6) % 7
  // = 6 and Monday (1 + 6) % 7 = 0.
  const unsigned monday_first = (date::weekday(day).c_encoding() + 6) % 7;
  for (const OpenRange& range : weekly_[monday_first]) {
    // A local time skipped by a change stands for the change's moment; one that occurs twice,
    // for its first occurrence.
    const auto begin =
        zone_->to_sys(day + std::chrono::minutes(range.start), date::choose::earliest);
    const auto end = zone_->to_sys(day + std::chrono::minutes(range.end), date::choose::earliest);
    // A range lying wholly within a skipped hour has both ends at the moment of the change, so it
    // is empty and left out.
    if (end > begin) {
      intervals.push_back({begin.time_since_epoch().count(), end.time_since_epoch().count()});
    }
  }
  return intervals;
}

// Spends the open time interval by interval. With weekdays open 09:00-17:00, 60 minutes from
// Friday 16:30 use 1800 seconds on Friday, and the other 1800 end at Monday 09:30.
std::int64_t BusinessCalendar::add_open_minutes(std::int64_t from, std::int64_t minutes) const {
  // Must come before local_day_of, which dereferences the zone.
  if (zone_ == nullptr) return from + minutes * 60;
  std::int64_t remaining = minutes * 60;
  if (remaining <= 0) return from;
  const std::int64_t first_day = local_day_of(from);
  for (std::int64_t day = first_day; day < first_day + kLongestSearchDays; ++day) {
    for (const Interval& interval : open_intervals(day)) {
      if (interval.end <= from) continue;
      const std::int64_t begin = std::max(interval.begin, from);
      const std::int64_t available = interval.end - begin;
      // With `<=`, time that exactly fills an interval ends at closing time instead of moving to
      // the next opening.
      if (remaining <= available) return begin + remaining;
      remaining -= available;
    }
  }
  throw std::out_of_range("the calendar has no open time left within a hundred years");
}

std::int64_t BusinessCalendar::open_seconds(std::int64_t from, std::int64_t to) const {
  if (to <= from) return 0;
  if (zone_ == nullptr) return to - from;
  std::int64_t open = 0;
  const std::int64_t last_day = local_day_of(to);
  // The last day is included because `to` may fall in the middle of it. Starting at the local day
  // of `from` misses nothing, since no range runs past its own day's midnight.
  for (std::int64_t day = local_day_of(from); day <= last_day; ++day) {
    for (const Interval& interval : open_intervals(day)) {
      const std::int64_t begin = std::max(interval.begin, from);
      const std::int64_t end = std::min(interval.end, to);
      if (end > begin) open += end - begin;
    }
  }
  return open;
}

}  // namespace orvo::tickets
