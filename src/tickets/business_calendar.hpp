#pragma once
// Business time: the open minutes of a support team's week in its own time zone, less its
// holidays. Due times count only open time. The time-zone database settles daylight-saving
// changes: an opening range counts the real time that passes within it, so a night range across
// the spring change is an hour shorter, and a local time that does not exist stands for the
// moment of the change.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace orvo::tickets {

// Minutes since local midnight, [start, end): 0 <= start < end <= 1440.
struct OpenRange {
  int start = 0;
  int end = 0;
};

// A day's ranges; index 0 is Monday, 6 Sunday. A day without ranges is closed.
using WeeklyHours = std::array<std::vector<OpenRange>, 7>;

// "HH:MM" as minutes since midnight; "24:00" only when `end_of_day` allows it. Nothing for any
// other text.
std::optional<int> parse_clock_time(std::string_view text, bool end_of_day);
// "YYYY-MM-DD" as days since 1970-01-01; nothing for any other text or a date that does not
// exist.
std::optional<std::int64_t> parse_local_date(std::string_view text);

// A calendar that cannot be kept, with the part at fault.
class CalendarRefused : public std::invalid_argument {
 public:
  enum class Part { Zone, Day, Week };
  CalendarRefused(Part part, int day, const std::string& what)
      : std::invalid_argument(what), part_(part), day_(day) {}
  Part part() const { return part_; }
  // The weekday at fault (0 is Monday) when part() is Day.
  int day() const { return day_; }

 private:
  Part part_;
  int day_;
};

class BusinessCalendar {
 public:
  // Every minute is open.
  static BusinessCalendar around_the_clock();

  // `zone` is an IANA name; holidays are local dates (days since 1970-01-01). Throws
  // CalendarRefused naming the fault: an unknown zone, a range outside the day or with its
  // start not before its end, overlapping ranges on a day, or a week with no open minute.
  BusinessCalendar(std::string_view zone, WeeklyHours weekly, std::set<std::int64_t> holidays);

  // The instant `minutes` (>= 0) of open time after `from`; instants are seconds since the
  // epoch. `from` itself when `minutes` is 0.
  std::int64_t add_open_minutes(std::int64_t from, std::int64_t minutes) const;
  // The open seconds in [from, to); 0 when `to` is not after `from`.
  std::int64_t open_seconds(std::int64_t from, std::int64_t to) const;

 private:
  struct Interval {
    std::int64_t begin;
    std::int64_t end;
  };
  BusinessCalendar() = default;
  std::int64_t local_day_of(std::int64_t instant) const;
  // The open intervals of one local day, in order.
  std::vector<Interval> open_intervals(std::int64_t local_day) const;

  const date::time_zone* zone_ = nullptr;  // none: around the clock
  WeeklyHours weekly_;
  std::set<std::int64_t> holidays_;
};

}  // namespace orvo::tickets
