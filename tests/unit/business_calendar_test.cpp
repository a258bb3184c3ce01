// Open time in a team's own time zone: nights, weekends, holidays, split days and the two
// daylight-saving changes of a zone that has them.

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tickets/business_calendar.hpp"

namespace orvo::tickets {
namespace {

// "YYYY-MM-DD HH:MM" in UTC as seconds since the epoch.
std::int64_t utc(const std::string& text) {
  // Zeroed first because the format sets no seconds, and `timegm` reads that field too.
  std::tm parts{};
  EXPECT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M", &parts), nullptr) << text;
  // `timegm` takes the fields as UTC, so results do not depend on the time zone of the machine
  // running the tests.
  return static_cast<std::int64_t>(::timegm(&parts));
}

// Minutes since local midnight: 540 here and 1020 for the closing time.
constexpr int kNine = 9 * 60;
constexpr int kFive = 17 * 60;

WeeklyHours weekdays(std::vector<OpenRange> ranges) {
  WeeklyHours week;
  // Days count from Monday as 0 to Sunday as 6, so this fills Monday to Friday and leaves the
  // weekend without ranges.
  for (int day = 0; day < 5; ++day) week[day] = ranges;
  return week;
}

WeeklyHours sundays_one_to_four() {
  WeeklyHours week;
  // 01:00 to 04:00 on Sunday, chosen to span 02:00, when New York changes its clocks.
  week[6] = {{60, 240}};
  return week;
}

std::set<std::int64_t> holidays(const std::vector<std::string>& dates) {
  std::set<std::int64_t> days;
  // Holidays are kept as day numbers, not text. The result is dereferenced unchecked, so the dates
  // in the tables must be valid.
  for (const auto& text : dates) days.insert(*parse_local_date(text));
  return days;
}

// `from` and `due` are in UTC, while the week and the holidays are in the local time of `zone`.
struct AddCase {
  const char* what;
  const char* zone;
  WeeklyHours week;
  std::vector<std::string> holidays;
  const char* from;
  std::int64_t minutes;
  const char* due;
};

TEST(BusinessCalendar, AddingOpenMinutesSkipsClosedTime) {
  // New York: EST (UTC-5) until 2026-03-08 02:00, EDT (UTC-4) until 2026-11-01 02:00.
  const std::vector<AddCase> cases{
      {"within a day",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 15:00",
       60,
       "2026-03-02 16:00"},
      {"before opening",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 12:00",
       30,
       "2026-03-02 14:30"},
      {"across a night",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 21:30",
       60,
       "2026-03-03 14:30"},
      {"across a weekend and the spring change",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-06 21:00",
       120,
       "2026-03-09 14:00"},
      {"a holiday on the Monday",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {"2026-03-09"},
       "2026-03-06 21:00",
       120,
       "2026-03-10 14:00"},
      {"a range the spring change shortens",
       "America/New_York",
       sundays_one_to_four(),
       {},
       "2026-03-08 06:00",
       120,
       "2026-03-08 08:00"},
      {"a range the autumn change lengthens",
       "America/New_York",
       sundays_one_to_four(),
       {},
       "2026-11-01 05:00",
       210,
       "2026-11-01 08:30"},
      {"across a lunch break",
       "Europe/Berlin",
       weekdays({{kNine, 12 * 60}, {13 * 60, kFive}}),
       {},
       "2026-03-02 10:30",
       60,
       "2026-03-02 12:30"},
      {"ending on the last open minute",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 21:00",
       60,
       "2026-03-02 22:00"},
      {"a range to the end of the day",
       "Asia/Tokyo",
       weekdays({{22 * 60, 24 * 60}}),
       {},
       "2026-03-02 14:00",
       90,
       "2026-03-03 13:30"},
      {"nothing to add",
       "America/New_York",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-07 12:00",
       0,
       "2026-03-07 12:00"},
  };
  for (const AddCase& c : cases) {
    const BusinessCalendar calendar(c.zone, c.week, holidays(c.holidays));
    // Across the spring weekend, Friday 21:00 UTC is 16:00 in New York, which leaves 60 minutes.
    // Monday opens at 13:00 UTC, now an hour earlier, and the other 60 end at 14:00. On the autumn
    // Sunday the hour from 01:00 occurs twice, so 210 minutes from 05:00 UTC end at 08:30, still
    // inside the range. A span that uses up the day ends at closing time, not at the next opening,
    // and adding 0 returns the start even on a closed Saturday.
    EXPECT_EQ(calendar.add_open_minutes(utc(c.from), c.minutes), utc(c.due)) << c.what;
  }
  // Without a calendar every minute counts.
  EXPECT_EQ(BusinessCalendar::around_the_clock().add_open_minutes(utc("2026-03-07 12:00"), 90),
            utc("2026-03-07 13:30"));
}

// The expected value is in minutes, but `open_seconds` answers in seconds, hence the factor of 60
// in the check.
struct SpanCase {
  const char* what;
  WeeklyHours week;
  std::vector<std::string> holidays;
  const char* from;
  const char* to;
  std::int64_t open_minutes;
};

// The open time of a span: what a pause moves a due time by.
TEST(BusinessCalendar, OpenTimeOfASpanCountsOnlyOpenMinutes) {
  const std::vector<SpanCase> cases{
      {"an evening and a morning",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 21:00",
       "2026-03-03 15:00",
       120},
      {"a whole week",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 05:00",
       "2026-03-09 04:00",
       5 * 8 * 60},
      {"a week with a holiday",
       weekdays({{kNine, kFive}}),
       {"2026-03-04"},
       "2026-03-02 05:00",
       "2026-03-09 04:00",
       4 * 8 * 60},
      {"a closed weekend",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-07 00:00",
       "2026-03-09 00:00",
       0},
      {"the spring change's short range",
       sundays_one_to_four(),
       {},
       "2026-03-08 00:00",
       "2026-03-09 00:00",
       120},
      {"the autumn change's long range",
       sundays_one_to_four(),
       {},
       "2026-11-01 00:00",
       "2026-11-02 00:00",
       240},
      {"an empty span", weekdays({{kNine, kFive}}), {}, "2026-03-02 16:00", "2026-03-02 16:00", 0},
      {"a span that ends before it starts",
       weekdays({{kNine, kFive}}),
       {},
       "2026-03-02 16:00",
       "2026-03-02 15:00",
       0},
  };
  for (const SpanCase& c : cases) {
    const BusinessCalendar calendar("America/New_York", c.week, holidays(c.holidays));
    // The evening and the morning give 16:00 to 17:00 and 09:00 to 10:00 local time, 120 minutes.
    // The whole week runs from local midnight to local midnight; its end is 04:00 UTC rather than
    // 05:00 because the clocks changed on the Sunday. The Wednesday holiday takes 480 of its 2400
    // minutes. A reversed span gives 0, not a negative time.
    EXPECT_EQ(calendar.open_seconds(utc(c.from), utc(c.to)), c.open_minutes * 60) << c.what;
  }
  EXPECT_EQ(BusinessCalendar::around_the_clock().open_seconds(utc("2026-03-02 16:00"),
                                                              utc("2026-03-03 16:00")),
            24 * 60 * 60);
}

TEST(BusinessCalendar, ACalendarThatCannotBeKeptIsRefused) {
  // Returns the exception's text, or an empty string when the constructor accepts the calendar.
  const auto refused = [](const char* zone, WeeklyHours week) {
    try {
      const BusinessCalendar calendar(zone, std::move(week), {});
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused("Mars/Olympus_Mons", weekdays({{kNine, kFive}})),
            "unknown time zone: Mars/Olympus_Mons");
  // With no open range at all, adding even one minute could never arrive at a due time.
  EXPECT_EQ(refused("UTC", WeeklyHours{}), "the week has no open minute");
  // The message names weekday 0 although all five days share the bad range: the first one found is
  // reported.
  EXPECT_EQ(refused("UTC", weekdays({{kFive, kNine}})),
            "weekday 0: a range must start before it ends, within the day");
  EXPECT_EQ(refused("UTC", weekdays({{kNine, kNine}})),
            "weekday 0: a range must start before it ends, within the day");
  // One minute past midnight is too late, whereas a range may end at exactly 24:00, as the Tokyo
  // case above does.
  EXPECT_EQ(refused("UTC", weekdays({{kNine, 24 * 60 + 1}})),
            "weekday 0: a range must start before it ends, within the day");
  EXPECT_EQ(refused("UTC", weekdays({{kNine, 13 * 60}, {12 * 60, kFive}})),
            "weekday 0: ranges overlap");
  // A range's end is not part of it, so two ranges may meet at 12:00 without overlapping.
  EXPECT_EQ(refused("UTC", weekdays({{kNine, 12 * 60}, {12 * 60, kFive}})), "");
}

TEST(BusinessCalendar, ClockTimesAndDatesParseOnlyInTheirOneForm) {
  EXPECT_EQ(parse_clock_time("09:30", false), 9 * 60 + 30);
  EXPECT_EQ(parse_clock_time("00:00", false), 0);
  // The second argument admits 24:00, the end of a day, and nothing later: 24:01 is refused even
  // with it.
  EXPECT_EQ(parse_clock_time("24:00", true), 24 * 60);
  for (const char* bad : {"24:00", "9:30", "09:60", "25:00", "09-30", "0930", "", "09:3a"}) {
    EXPECT_EQ(parse_clock_time(bad, false), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_clock_time("24:01", true), std::nullopt);
  // Dates become days since 1970-01-01, which is day 0.
  EXPECT_EQ(parse_local_date("1970-01-02"), 1);
  EXPECT_EQ(parse_local_date("2028-02-29"), parse_local_date("2028-02-28").value() + 1);
  // 2027 is no leap year, so its 29 February is refused, while the one of 2028 above is the day
  // after the 28th. Month and day need both digits, and the year all four.
  for (const char* bad : {"2027-02-29", "2026-13-01", "2026-1-01", "26-01-01", "2026/01/01", ""}) {
    EXPECT_EQ(parse_local_date(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvo::tickets
