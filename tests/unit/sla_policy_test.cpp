// An SLA policy as a caller gives it: read whole or refused naming the field at fault, and
// written back in one canonical form.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "tickets/sla_policy.hpp"

namespace orvo::tickets {
namespace {

using nlohmann::json;

// The input is out of order on purpose: Tuesday's afternoon precedes its morning, Tuesday precedes
// Monday and the holidays run backwards. "low" and "sat" are empty, to show that empty entries are
// left out when the policy is written back. A call parses a fresh object, so a test can spoil its
// copy without affecting the next case.
json office_policy() {
  return json::parse(R"({
    "targets": {"urgent": {"first_response_minutes": 30, "resolution_minutes": 240},
                "normal": {"resolution_minutes": 2880}, "low": {}},
    "calendar": {"time_zone": "Europe/Berlin",
                 "weekly": {"tue": [["13:00", "17:00"], ["09:00", "12:00"]], "mon": [["09:00", "17:00"]],
                            "sat": []},
                 "holidays": ["2027-12-25", "2027-01-01"]},
    "auto_close_days": 7})");
}

TEST(SlaPolicy, APolicyIsReadWholeAndWrittenBackInOrder) {
  const SlaPolicy policy = read_sla_policy(office_policy());
  EXPECT_EQ(policy.targets_of("urgent")->first_response_minutes, 30);
  EXPECT_EQ(policy.targets_of("normal")->first_response_minutes, std::nullopt);
  // "high" is a known priority the policy leaves out: it still yields an entry, with no targets in
  // it. "critical" is not a priority at all and yields nothing, so a caller has to check the
  // result before dereferencing it.
  EXPECT_EQ(policy.targets_of("high")->resolution_minutes, std::nullopt);
  EXPECT_EQ(policy.targets_of("critical"), std::nullopt);
  // Compares the complete record, so the sorted ranges and holidays and the dropped "low" and
  // "sat" are all pinned here. The workspace id and the update time are passed in by the caller,
  // as they are not part of the policy.
  EXPECT_EQ(sla_policy_record(policy, 3, "2027-01-02 08:00:00"), json::parse(R"({
    "auto_close_days": 7,
    "calendar": {"holidays": ["2027-01-01", "2027-12-25"], "time_zone": "Europe/Berlin",
                 "weekly": {"mon": [["09:00", "17:00"]], "tue": [["09:00", "12:00"], ["13:00", "17:00"]]}},
    "targets": {"normal": {"resolution_minutes": 2880},
                "urgent": {"first_response_minutes": 30, "resolution_minutes": 240}},
    "updated_at": "2027-01-02 08:00:00",
    "workspace_id": 3})"));
  // Its calendar counts business time: Monday 2027-01-04 16:30 in Berlin (15:30 UTC) plus an hour
  // is Tuesday 09:30 (08:30 UTC).
  constexpr std::int64_t kMondayAfternoon = 1799076600;  // 2027-01-04 15:30 UTC
  // Thirty of the 60 minutes fit before Monday closes at 17:00 and the other thirty run from
  // Tuesday 09:00 to 09:30. From 16:30 to 09:30 the next day is 17 hours of clock time.
  EXPECT_EQ(policy.business_calendar().add_open_minutes(kMondayAfternoon, 60),
            kMondayAfternoon + 17 * 60 * 60);
}

TEST(SlaPolicy, NoCalendarAndNoAutoCloseMeanAroundTheClockAndFourDays) {
  // A null calendar is accepted, unlike null targets, which the refusal cases below report as
  // missing.
  const SlaPolicy policy =
      read_sla_policy(json{{"targets", json::object()}, {"calendar", nullptr}});
  EXPECT_EQ(policy.calendar, std::nullopt);
  EXPECT_EQ(policy.auto_close_days, kDefaultAutoCloseDays);
  // With no calendar, 90 open minutes are simply 5400 seconds, even from midnight on a Thursday,
  // when the office calendar would be closed.
  EXPECT_EQ(policy.business_calendar().add_open_minutes(0, 90), 90 * 60);
  EXPECT_EQ(sla_policy_record(policy, 1, "t")["calendar"], nullptr);
}

// One way to spoil the office policy and the error it must cause. The pointer uses slashes because
// it addresses the JSON, while the field is the dotted name the caller gets back; they differ when
// the fault is found above or below the place that was changed.
struct Refusal {
  const char* what;
  const char* pointer;  // where the bad value goes in the office policy
  // Null takes the place of an absent field: the cases that put it on a required field expect
  // "missing".
  json value;
  const char* field;
  const char* reason;
};

TEST(SlaPolicy, AFaultIsRefusedNamingItsField) {
  // The reasons separate form from content. "invalid_format" is for a wrong type or unreadable
  // text, including a date that does not exist such as 2027-02-29; "invalid" is for a readable
  // value that is unknown or out of range. 600000 minutes is more than the 525600 of a 365-day
  // year. The huge target is the largest unsigned 64-bit number, which would turn into -1 if it
  // were narrowed to a signed one before the range check.
  const std::vector<Refusal> cases{
      {"no targets", "/targets", nullptr, "targets", "missing"},
      {"targets not an object", "/targets", json::array(), "targets", "invalid_format"},
      {"an unknown priority", "/targets/critical", json::object(), "targets.critical", "invalid"},
      {"an unknown target",
       "/targets/high",
       {{"reply_minutes", 5}},
       "targets.high.reply_minutes",
       "invalid"},
      {"a target of zero",
       "/targets/high",
       {{"resolution_minutes", 0}},
       "targets.high.resolution_minutes",
       "invalid"},
      {"a target beyond a year",
       "/targets/high",
       {{"resolution_minutes", 600000}},
       "targets.high.resolution_minutes",
       "invalid"},
      {"a target that is not a whole number",
       "/targets/high",
       {{"resolution_minutes", 1.5}},
       "targets.high.resolution_minutes",
       "invalid_format"},
      {"a huge unsigned target",
       "/targets/high",
       {{"resolution_minutes", 18446744073709551615u}},
       "targets.high.resolution_minutes",
       "invalid"},
      {"a calendar that is text", "/calendar", "weekdays", "calendar", "invalid_format"},
      {"no zone", "/calendar/time_zone", nullptr, "calendar.time_zone", "missing"},
      {"an unknown zone", "/calendar/time_zone", "Europe/Atlantis", "calendar.time_zone",
       "invalid"},
      {"no week", "/calendar/weekly", nullptr, "calendar.weekly", "missing"},
      {"a week with no open minute",
       "/calendar/weekly",
       {{"mon", json::array()}},
       "calendar.weekly",
       "invalid"},
      {"an unknown weekday", "/calendar/weekly/monday", json::array(), "calendar.weekly.monday",
       "invalid"},
      {"a range that ends before it starts", "/calendar/weekly/wed",
       json::parse(R"([["17:00", "09:00"]])"), "calendar.weekly.wed", "invalid"},
      {"ranges that overlap", "/calendar/weekly/wed",
       json::parse(R"([["09:00", "12:00"], ["11:00", "13:00"]])"), "calendar.weekly.wed",
       "invalid"},
      {"a range across midnight", "/calendar/weekly/wed", json::parse(R"([["22:00", "02:00"]])"),
       "calendar.weekly.wed", "invalid"},
      {"a time out of form", "/calendar/weekly/wed", json::parse(R"([["9:00", "17:00"]])"),
       "calendar.weekly.wed", "invalid_format"},
      {"24:00 as a start", "/calendar/weekly/wed", json::parse(R"([["24:00", "24:00"]])"),
       "calendar.weekly.wed", "invalid_format"},
      {"a range of one time", "/calendar/weekly/wed", json::parse(R"([["09:00"]])"),
       "calendar.weekly.wed", "invalid_format"},
      {"a holiday that does not exist", "/calendar/holidays", json::parse(R"(["2027-02-29"])"),
       "calendar.holidays", "invalid_format"},
      {"holidays that are not a list", "/calendar/holidays", "2027-12-25", "calendar.holidays",
       "invalid_format"},
      {"auto-close after no days", "/auto_close_days", 0, "auto_close_days", "invalid"},
      {"auto-close in text", "/auto_close_days", "4", "auto_close_days", "invalid_format"},
  };
  for (const Refusal& c : cases) {
    json params = office_policy();
    // Assigning through a pointer creates members that do not exist yet, such as "high" or "wed",
    // and replaces existing ones whole. The rest of the policy stays valid, so the fault under
    // test is the sole reason for a refusal.
    params[json::json_pointer(c.pointer)] = c.value;
    try {
      read_sla_policy(params);
      // This records a failure without throwing, so the handlers below do not see it and the
      // remaining cases still run.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const RpcError& e) {
      const json wire = e.to_wire();
      // Takes the expected code from a validation error built on the spot, so the test does not
      // repeat the number or depend on the message text.
      EXPECT_EQ(wire["code"], RpcError::validation("").to_wire()["code"]) << c.what;
      EXPECT_EQ(wire["data"]["field"], c.field) << c.what << ": " << wire.dump();
      EXPECT_EQ(wire["data"]["reason"], c.reason) << c.what << ": " << wire.dump();
    } catch (const std::exception& e) {
      // An exception of another kind, such as a type error from the JSON library, means a value
      // was used before its shape was checked.
      ADD_FAILURE() << c.what << " threw " << e.what();
    }
  }
  // 24:00 ends a range.
  json params = office_policy();
  // The office policy has no Sunday, so this adds a day. The end must come back as "24:00", not as
  // "00:00", which would put it before the start.
  params["/calendar/weekly/sun"_json_pointer] = json::parse(R"([["20:00", "24:00"]])");
  EXPECT_EQ(sla_policy_record(read_sla_policy(params), 1, "t")["calendar"]["weekly"]["sun"],
            json::parse(R"([["20:00", "24:00"]])"));
}

// Whatever shape a caller sends where, the answer is the policy or a Validation error.
TEST(SlaPolicy, AnyShapeAnywhereIsReadOrRefusedAsValidation) {
  // These run from whole sections down to a single time inside a range. They exist in the office
  // policy, so a shape replaces a value there instead of adding one. A new field of the policy
  // needs its place here to be covered.
  const std::vector<const char*> places{"/targets",
                                        "/targets/urgent",
                                        "/targets/urgent/resolution_minutes",
                                        "/calendar",
                                        "/calendar/time_zone",
                                        "/calendar/weekly",
                                        "/calendar/weekly/mon",
                                        "/calendar/weekly/mon/0",
                                        "/calendar/weekly/mon/0/1",
                                        "/calendar/holidays",
                                        "/calendar/holidays/0",
                                        "/auto_close_days"};
  // Twelve shapes at twelve places give 144 policies. The nested ones get past a check of the
  // outer type and fail further in: [[]] is a list of ranges whose range has no times, and [["a",
  // "b"]] has two texts that are not times.
  const std::vector<json> shapes{nullptr,
                                 true,
                                 1,
                                 -1,
                                 1.5,
                                 "x",
                                 json::array(),
                                 json::object(),
                                 json::parse("[[]]"),
                                 json::parse(R"([["a", "b"]])"),
                                 json::parse(R"({"a": 1})"),
                                 json::parse("[1, 2]")};
  for (const char* place : places) {
    for (const json& shape : shapes) {
      json params = office_policy();
      params[json::json_pointer(place)] = shape;
      try {
        // Success is accepted without a check, because some combinations are valid policies, such
        // as null for the calendar or an empty object for the targets.
        read_sla_policy(params);
      } catch (const RpcError& e) {
        // -32602 is the JSON-RPC code for invalid params.
        EXPECT_EQ(e.to_wire()["code"], -32602) << place << " = " << shape.dump();
      } catch (const std::exception& e) {
        ADD_FAILURE() << place << " = " << shape.dump() << " threw " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace orvo::tickets
