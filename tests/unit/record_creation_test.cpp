// Creates write their row and its record together: a failing record write leaves no row.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

using RecordCreation = test::HandlerTest;

TEST_F(RecordCreation, FailingRecordWriteLeavesNoPlaceholderRow) {
  grant(1, "admin");
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM workspaces), (SELECT COUNT(*) FROM users), "
      "(SELECT COUNT(*) FROM groups)";
  // Taken after the grant, so the comparison at the end sees only what the three creates left
  // behind.
  const json before = rows(counts);
  // The triggers abort updates but let inserts through, so a create can add its row and then fail
  // when it updates it. Unless both steps roll back together, the inserted row would show up in
  // the counts.
  for (const char* table : {"workspaces", "users", "groups"}) {
    exec(std::string("CREATE TRIGGER refuse_") + table + " BEFORE UPDATE ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  EXPECT_EQ(error_of("workspace.create", {{"name", "w"}})["code"], -32603);
  EXPECT_EQ(error_of("user.create", {{"name", "u"}})["code"], -32603);
  EXPECT_EQ(error_of("group.create", {{"name", "g"}})["code"], -32603);
  EXPECT_EQ(rows(counts), before);
}

}  // namespace
}  // namespace orvo
