// Users: the seeded records, creating, changing and deleting users, and who may.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Ids of two seeded users: the checks below rely on id 1 being named Alice and id 2 Bob.
constexpr std::uint64_t kAlice = 1, kBob = 2;

class UserHandlers : public test::HandlerTest {
 protected:
  // Runs before each test, so Alice is an admin in both while Bob gets no grant here. The refusals
  // Bob meets further down depend on that.
  void SetUp() override {
    HandlerTest::SetUp();
    grant(kAlice, "admin");
  }
};

// Takes one user from creation to deletion. The steps share state, so their order matters: four
// records are seeded, which makes the new id 5, and every later call uses that number.
TEST_F(UserHandlers, SeededRecordsAndCreation) {
  const json alice = call("user.get", {{"id", 1}});
  EXPECT_EQ(alice["name"], "Alice");
  EXPECT_EQ(alice["external_id"], "alice@orvo.test");
  EXPECT_EQ(call("user.list", json::object()).size(), 4u);

  // created_at changes from run to run, so it is compared with itself; all the other fields are
  // pinned, including the defaults filled in when only a name is given.
  const json created = call("user.create", {{"name", "Eve"}});
  EXPECT_EQ(created, (json{{"id", 5},
                           {"name", "Eve"},
                           {"email", ""},
                           {"alias", ""},
                           {"avatar_url", ""},
                           {"color", "#3b82f6"},
                           {"status", "offline"},
                           {"status_text", ""},
                           {"created_at", created["created_at"]}}));
  EXPECT_EQ(error_of("user.update", {{"id", 5}, {"email", "not-an-address"}})["message"],
            "field `email`: missing '@' separator");
  // The refused update must have changed nothing: the record still equals the one returned at
  // creation.
  EXPECT_EQ(call("user.get", {{"id", 5}}), created);
  const json updated = call("user.update", {{"id", 5}, {"email", "eve@x.io"}, {"color", "#000"}});
  EXPECT_EQ(updated["email"], "eve@x.io");
  EXPECT_EQ(rows("SELECT email FROM users WHERE id = 5"), json::parse(R"([["eve@x.io"]])"));
  EXPECT_EQ(error_of("user.get", {{"id", 77}})["message"], "User 77 not found");
  // Deleting an unknown id is an answer, not an error, unlike reading it with user.get.
  EXPECT_EQ(call("user.delete", {{"id", 77}}), (json{{"deleted", false}}));
  EXPECT_EQ(call("user.delete", {{"id", 5}}), (json{{"deleted", true}}));

  // Without a caller the reply is a plain "not authenticated"; a caller id with no record, such as
  // 99, is an error.
  EXPECT_EQ(call("user.me", json::object(), std::nullopt),
            (json{{"authenticated", false}, {"user", nullptr}}));
  EXPECT_EQ(call("user.me", json::object(), kBob)["user"]["name"], "Bob");
  EXPECT_EQ(error_of("user.me", json::object(), 99)["message"], "User 99 not found");
}

// The rule depends on the target: Bob, who has no grant, is refused for user 1 but may rename
// himself, user 2.
TEST_F(UserHandlers, ManagingOthersNeedsAdmin) {
  EXPECT_EQ(error_of("user.create", {{"name", "x"}}, kBob)["message"],
            "caller '2' lacks permission for 'user.create'");
  EXPECT_EQ(error_of("user.update", {{"id", 1}, {"name", "y"}}, kBob)["message"],
            "caller '2' lacks permission for 'user.update'");
  EXPECT_EQ(call("user.update", {{"id", 2}, {"name", "Ann B"}}, kBob)["name"], "Ann B");
  EXPECT_EQ(error_of("user.delete", {{"id", 1}}, kBob)["message"],
            "caller '2' lacks permission for 'user.delete'");
  EXPECT_EQ(call("user.create", {{"name", "Zed"}}, kAlice)["name"], "Zed");
}

}  // namespace
}  // namespace orvo
