// Users: the seeded records, creating, changing and deleting users, and who may.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tables/users.hpp"
#include "unit/handler_fixture.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Ids of two seeded users; the tests use Alice as the caller who holds the admin right and Bob as
// the one who does not.
constexpr std::uint64_t kAlice = 1, kBob = 2;

class UserHandlers : public test::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    grant(kAlice, "admin");
  }

  // The user's sign-in columns, then its record, as the store reads them.
  json as_stored(std::uint64_t id) {
    auto conn = state_.db->lock();
    const auto names = store::users::sign_in_names(*conn, id).value();
    // The tests index this array, so its order matters: 0 is the e-mail, 2 the external_id.
    // Comparing whole arrays also covers the alias and the record.
    return {names.email, names.alias, names.external_id, store::users::get(*conn, id)};
  }
};

TEST_F(UserHandlers, SeededRecordsAndCreation) {
  const json alice = call("user.get", {{"id", 1}});
  EXPECT_EQ(alice["name"], "Alice");
  EXPECT_EQ(alice["external_id"], "alice@orvo.test");
  // Four seeded users make 5 the id of the next one, which the steps below rely on.
  EXPECT_EQ(call("user.list", json::object()).size(), 4u);

  const json created = call("user.create", {{"name", "Eve"}});
  // The creation time cannot be known beforehand, so it is taken from the answer itself. Comparing
  // the whole object still fixes the other fields and shows that no external_id is reported for
  // this user.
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
  // The refused update above must have left the record exactly as it was created.
  EXPECT_EQ(call("user.get", {{"id", 5}}), created);
  const json updated = call("user.update", {{"id", 5}, {"email", "eve@x.io"}, {"color", "#000"}});
  EXPECT_EQ(updated["email"], "eve@x.io");
  // The answer alone would not show that the sign-in column changed with the record, so the stored
  // value is read as well.
  EXPECT_EQ(as_stored(5)[0], "eve@x.io");
  EXPECT_EQ(error_of("user.get", {{"id", 77}})["message"], "User 77 not found");
  // Deleting a user who does not exist is an ordinary answer with `deleted` false, whereas getting
  // one is an error.
  EXPECT_EQ(call("user.delete", {{"id", 77}}), (json{{"deleted", false}}));
  EXPECT_EQ(call("user.delete", {{"id", 5}}), (json{{"deleted", true}}));

  // A call without a caller gets an answer saying so; a caller id that has no user, such as 99
  // below, is an error.
  EXPECT_EQ(call("user.me", json::object(), std::nullopt),
            (json{{"authenticated", false}, {"user", nullptr}}));
  EXPECT_EQ(call("user.me", json::object(), kBob)["user"]["name"], "Bob");
  EXPECT_EQ(error_of("user.me", json::object(), 99)["message"], "User 99 not found");
}

TEST_F(UserHandlers, ManagingOthersNeedsAdmin) {
  EXPECT_EQ(error_of("user.create", {{"name", "x"}}, kBob)["message"],
            "caller '2' lacks permission for 'user.create'");
  EXPECT_EQ(error_of("user.update", {{"id", 1}, {"name", "y"}}, kBob)["message"],
            "caller '2' lacks permission for 'user.update'");
  // Bob is user 2, so this changes his own record, which needs no admin right.
  EXPECT_EQ(call("user.update", {{"id", 2}, {"name", "Ann B"}}, kBob)["name"], "Ann B");
  EXPECT_EQ(error_of("user.delete", {{"id", 1}}, kBob)["message"],
            "caller '2' lacks permission for 'user.delete'");
  // The same method refused to Bob above succeeds for Alice, so the refusal came from the caller
  // and not from the parameters.
  EXPECT_EQ(call("user.create", {{"name", "Zed"}}, kAlice)["name"], "Zed");
}

// Only a holder of the admin right gives account roles, and only the three there are; the role
// is stored in the user's row, which settles callers.
TEST_F(UserHandlers, RolesAreGivenByAdministratorsOnly) {
  EXPECT_EQ(call("user.role.set", {{"user_id", kBob}, {"role", "support"}}, kAlice),
            (json{{"role", "support"}, {"user_id", kBob}}));
  {
    // The row is read directly, and the block gives the connection back before the handlers are
    // called again.
    auto conn = state_.db->lock();
    EXPECT_EQ(store::users::find_role(*conn, kBob), std::optional<std::string>("support"));
  }
  struct Refused {
    json params;
    std::uint64_t caller;
    int code;
    const char* message;
  };
  // Each case has one thing wrong: the caller, the target user or the role. Role names are
  // case-sensitive, so "Admin" is refused, and a number or a missing role gets the same message as
  // an unknown name.
  const std::vector<Refused> refused{
      {{{"user_id", 1}, {"role", "admin"}},
       kBob,
       -32002,
       "caller '2' lacks permission for 'user.role.set'"},
      {{{"user_id", 77}, {"role", "admin"}}, kAlice, -32003, "User 77 not found"},
      {{{"user_id", kBob}, {"role", "Admin"}},
       kAlice,
       -32602,
       "role must be customer, support or admin"},
      {{{"user_id", kBob}, {"role", 1}}, kAlice, -32602, "role must be customer, support or admin"},
      {{{"user_id", kBob}}, kAlice, -32602, "role must be customer, support or admin"},
  };
  for (const Refused& r : refused) {
    const json error = error_of("user.role.set", r.params, r.caller);
    EXPECT_EQ(error["code"], r.code) << r.params.dump();
    EXPECT_EQ(error["message"], r.message) << r.params.dump();
  }
  auto conn = state_.db->lock();
  // Bob still has the role given at the start, so none of the refused calls wrote anything.
  EXPECT_EQ(store::users::find_role(*conn, kBob), std::optional<std::string>("support"));
}

// An account signs in by its external_id first. When an administrator renames the e-mail or
// alias that the external_id was a copy of, the external_id follows the new e-mail, so that the
// old name finds nobody; an account claimed from the proxy's directory keeps the directory's name.
TEST_F(UserHandlers, ARenameTakesTheExternalIdAlongWhenItWasACopyOfTheOldName) {
  struct Case {
    std::string name;
    std::string email, alias, external_id;
    // Chooses how the account is created below: by a claim from the directory or by a first visit
    // through the proxy.
    bool federated_claim;
    json update;
    json expected;  // the stored external_id, or the error's message
  };
  const std::vector<Case> cases{
      {"a first visit's address, e-mail changed",
       "bob@corp.test",
       "bob",
       "bob@corp.test",
       false,
       {{"email", "robert@corp.test"}},
       "robert@corp.test"},
      {"both changed",
       "bob@corp.test",
       "bob",
       "bob@corp.test",
       false,
       {{"email", "rob@corp.test"}, {"alias", "robert"}},
       "rob@corp.test"},
      {"only the alias changed: the external_id was the e-mail's copy",
       "bob@corp.test",
       "bob",
       "bob@corp.test",
       false,
       {{"alias", "robert"}},
       "bob@corp.test"},
      {"a plain name, alias changed: the old name is still the e-mail",
       "bob",
       "bob",
       "bob",
       false,
       {{"alias", "rob"}},
       "bob"},
      {"a plain name, e-mail changed",
       "bob",
       "bob",
       "bob",
       false,
       {{"email", "bob@y.io"}},
       "bob@y.io"},
      {"the same e-mail again",
       "bob@corp.test",
       "bob",
       "bob@corp.test",
       false,
       {{"email", "bob@corp.test"}},
       "bob@corp.test"},
      {"a claimed account keeps the directory's name",
       "bob",
       "Bob Smith",
       "bob",
       true,
       {{"email", "bob@x.io"}},
       "bob"},
      {"no external_id", "bob@corp.test", "bob", "", false, {{"email", "bobby@corp.test"}}, ""},
      {"the new e-mail is another user's external_id",
       "bob@corp.test",
       "bob",
       "bob@corp.test",
       false,
       {{"email", "alice@orvo.test"}},
       "the e-mail is another user's sign-in name"},
      {"the e-mail it would move to is empty",
       "",
       "ops",
       "ops",
       false,
       {{"alias", "ops2"}},
       "the account signs in by its e-mail, which cannot be empty"},
  };
  std::optional<std::uint64_t> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (previous) store::users::remove(*state_.db->lock(), *previous);
    const json stored{{"name", "B"},
                      {"email", c.email},
                      {"alias", c.alias},
                      {"external_id", c.external_id},
                      {"avatar_url", ""},
                      {"color", ""},
                      {"status", "offline"},
                      {"status_text", ""},
                      {"created_at", "2025-01-01 00:00:00"}};
    std::uint64_t id = 0;
    {
      // A first visit names the user by its address; a claim from the directory marks the row.
      auto conn = state_.db->lock();
      const auto record = store::read_record<store::User>(stored);
      if (c.federated_claim) {
        id = *store::users::create_claimed(*conn, record).id;
      } else {
        const auto made = store::users::create_for_proxy(*conn, record);
        // Creation may give nothing, and this stops the test before the result is dereferenced.
        ASSERT_TRUE(made);
        id = *made->id;
      }
    }
    previous = id;
    json params = c.update;
    // The id is known only after creation, so it is added to a copy of the case's update.
    params["id"] = id;
    const json before = as_stored(id);
    if (c.expected.get<std::string>().find(' ') != std::string::npos) {
      const json error = error_of("user.update", params);
      EXPECT_EQ(error["code"], -32004) << error;
      EXPECT_EQ(error["message"], c.expected);
      // A refused update must change nothing, neither the sign-in columns nor the record.
      EXPECT_EQ(as_stored(id), before);
      continue;
    }
    const json answer = call("user.update", params);
    EXPECT_EQ(answer["external_id"], c.expected);
    // Index 2 is the external_id column, checked separately from the answer because sign-in
    // depends on what is stored.
    EXPECT_EQ(as_stored(id)[2], c.expected);
  }
}

}  // namespace
}  // namespace orvo
