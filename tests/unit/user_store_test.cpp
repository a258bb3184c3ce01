// The user, admins-group and device-binding stores over rows that plain SQL wrote: what they
// read, what they write back, and what a missing or odd row reads as.

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/helpers.hpp"
#include "e2e/support/server_process.hpp"
#include "net/address.hpp"
#include "tables/admins_group.hpp"
#include "tables/device_bindings.hpp"
#include "tables/row_counts.hpp"
#include "tables/users.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// The largest unsigned 64-bit id, 2^64 - 1. SQLite integers are signed and end at 2^63 - 1, so no
// row can carry it, and a plain cast would turn it into -1.
constexpr std::uint64_t kBeyondSqlite = std::numeric_limits<std::uint64_t>::max();

class UserStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The insert runs straight after, so opening a new file must already have created the users
    // table.
    db_ = db::open(dir_.path() / "collab.db");
    // Ann's record holds an e-mail that is no text; Bob's does not parse; Cy's is no object and
    // his name columns are NULL; Dee and Cy share an alias.
    db_->lock()->exec(R"sql(
      INSERT INTO users (id, email, alias, external_id, role, federated_claim, data, created_at)
      VALUES
        (1, 'ann@x.io', 'ann', 'ann@x.io', 'admin', 0,
         '{"email":7,"extra":[1],"id":1,"name":"Ann"}', '2025-01-02 00:00:00'),
        (2, 'bob@x.io', 'bob', 'dir-bob', 'customer', 1, 'not json', '2025-01-01 00:00:00'),
        (3, NULL, 'twin', NULL, 'support', 0, '[1]', '2025-01-03 00:00:00'),
        (4, 'dee@x.io', 'twin', '', 'customer', 0, '{"id":4}', '2025-01-03 00:00:00');
    )sql");
  }

  // Every row of `sql`, read from a second connection: what the store left in the file.
  json rows(const std::string& sql) {
    // Tests call this while they still hold the lock on db_, so it goes to the file itself. A
    // separate SQLite connection sees committed rows only, so these checks also prove that the
    // store's writes were committed.
    auto db = test::open_db(dir_.path() / "collab.db");
    return test::query_rows(db, sql);
  }

  // Declared before db_ and so destroyed after it: the database is closed while its directory
  // object still exists.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(UserStore, ASavedRecordKeepsWhatItDoesNotNameAndItsColumnsFollowIt) {
  auto conn = db_->lock();
  auto ann = store::users::get_record(*conn, 1);
  EXPECT_EQ(ann.name, "Ann");
  EXPECT_EQ(ann.email, std::nullopt);  // 7 is no e-mail
  // The e-mail of the wrong type stays among the unclaimed keys, where saving can find it again;
  // id and name have been taken out.
  EXPECT_EQ(ann.rest, json::parse(R"({"email":7,"extra":[1]})"));
  ann.alias = "annie";
  // The external_id travels as its own argument and lands in the column alone. The record gains
  // the alias and keeps the odd 7, while the e-mail column becomes "" because ann.email is empty.
  store::users::save(*conn, 1, ann, "kept-apart");
  EXPECT_EQ(rows("SELECT email, alias, external_id, data FROM users WHERE id = 1"),
            json::parse(R"([["", "annie", "kept-apart",
                             "{\"alias\":\"annie\",\"email\":7,\"extra\":[1],\"id\":1,\"name\":\"Ann\"}"]])"));

  // Saving under an id without a row is silent: it neither throws nor inserts, and the id too
  // large for SQLite behaves the same. The count stays at the four seeded rows.
  store::users::save(*conn, 404, ann, "x");
  store::users::save(*conn, kBeyondSqlite, ann, "x");
  EXPECT_EQ(store::row_counts::users(*conn), 4);
}

TEST_F(UserStore, ListsOldestFirstWithUnparsableRowsAsNull) {
  auto conn = db_->lock();
  json listed = json::array();
  // Bob comes first by date, and his unparsable record holds its place as null. Cy's array is
  // passed on as it stands, and Cy precedes Dee although their dates are equal.
  for (const auto& user : store::users::list(*conn)) listed.push_back(store::record_json(user));
  EXPECT_EQ(listed, json::parse(R"([null, {"email":7,"extra":[1],"id":1,"name":"Ann"}, [1],
                                    {"id":4}])"));
}

TEST_F(UserStore, DirectoryReadsEveryRecordItCanAndFailsOnANameThatIsNoText) {
  {
    // The block ends the hold on the connection before the statements after it lock the database
    // again.
    auto conn = db_->lock();
    json listed = json::array();
    for (const auto& user : store::users::directory(*conn)) {
      listed.push_back({user.id, user.email ? json(*user.email) : json(),
                        user.alias ? json(*user.alias) : json(),
                        user.external_id ? json(*user.external_id) : json(),
                        user.record ? store::record_json(*user.record) : json("no record")});
    }
    // Names come from the columns, so Bob and Cy are listed in full although their records are
    // unusable; those read as {} here, where list gives null and [1]. NULL and "" stay apart, and
    // the order of the rows is left open.
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(json::parse(R"([
      [1, "ann@x.io", "ann", "ann@x.io", {"email":7,"extra":[1],"id":1,"name":"Ann"}],
      [2, "bob@x.io", "bob", "dir-bob", {}],
      [3, null, "twin", null, {}],
      [4, "dee@x.io", "twin", "", {"id":4}]
    ])")));
  }
  // SQLite stores a blob as a blob even in a text column, so the odd type reaches the reader. One
  // such row fails the whole read; it is not skipped.
  db_->lock()->exec("UPDATE users SET alias = X'00' WHERE id = 3");
  auto conn = db_->lock();
  try {
    store::users::directory(*conn);
    FAIL() << "an alias that is a blob was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "users.alias is neither text nor NULL");
  }
}

TEST_F(UserStore, MissingRows) {
  auto conn = db_->lock();
  // Two ways to be absent: an id that fits but has no row, and one that SQLite cannot hold. Both
  // must give the same answers.
  for (const std::uint64_t id : {std::uint64_t{404}, kBeyondSqlite}) {
    SCOPED_TRACE(id);
    try {
      store::users::get_record(*conn, id);
      FAIL() << "a missing user was read";
    } catch (const RpcError& e) {
      // The message shows the id as the caller sent it, so the large one must appear unsigned and
      // not as -1.
      EXPECT_EQ(e.to_wire()["message"], "User " + std::to_string(id) + " not found");
    }
    EXPECT_EQ(store::users::find_role(*conn, id), std::nullopt);
    EXPECT_FALSE(store::users::sign_in_names(*conn, id).has_value());
    EXPECT_FALSE(store::users::remove(*conn, id));
  }
  EXPECT_THROW(store::users::get_record(*conn, 2), RpcError);  // a record that does not parse
  EXPECT_EQ(store::users::find_by_proxy_name(*conn, "nobody"), std::nullopt);
  // An unknown name is an ordinary empty result, but Bob's row is found and its record cannot be
  // read, which is an error.
  EXPECT_THROW(store::users::find_by_proxy_name(*conn, "bob"), RpcError);
}

TEST_F(UserStore, RolesAndSignInColumnsAsStored) {
  auto conn = db_->lock();
  EXPECT_EQ(store::users::find_role(*conn, 1), std::optional<std::string>("admin"));
  EXPECT_EQ(store::users::find_role(*conn, 3), std::optional<std::string>("support"));

  const auto names = store::users::sign_in_names(*conn, 2);
  ASSERT_TRUE(names.has_value());
  // Bob's record does not parse, yet this succeeds: the sign-in names need only the columns. His
  // is also the one seeded row with federated_claim set.
  EXPECT_EQ(std::tie(names->email, names->alias, names->external_id, names->federated_claim),
            std::make_tuple("bob@x.io", "bob", "dir-bob", true));
  EXPECT_FALSE(store::users::sign_in_names(*conn, 1)->federated_claim);
}

TEST_F(UserStore, NameLookups) {
  auto conn = db_->lock();
  struct Case {
    std::string name;
    std::optional<std::int64_t> by_name;         // external_id, e-mail or alias
    std::optional<std::int64_t> by_external_id;  // external_id alone
    // Also settles the expected name_taken: an empty list means free. So "dir-bob" counts as free
    // there, although it is Bob's external_id.
    std::vector<std::int64_t> by_email_or_alias;
  };
  // When several rows match, the single lookup gives the lower id: "twin" yields 3 and the list
  // {3, 4}. The empty name finds Dee, whose external_id is "", and not Cy, whose NULL equals
  // nothing in SQL.
  const std::vector<Case> cases{
      {"ann@x.io", 1, 1, {1}},
      {"dir-bob", 2, 2, {}},
      {"bob", 2, std::nullopt, {2}},
      {"twin", 3, std::nullopt, {3, 4}},
      {"", 4, 4, {}},  // an empty external_id is stored as it is
      {"nobody", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::users::find_id_by_name(*conn, c.name), c.by_name);
    EXPECT_EQ(store::users::find_id_by_address(*conn, c.name), c.by_name);
    EXPECT_EQ(store::users::find_id_by_external_id(*conn, c.name), c.by_external_id);
    EXPECT_EQ(store::users::ids_by_email_or_alias(*conn, c.name), c.by_email_or_alias);
    EXPECT_EQ(store::users::name_taken(*conn, c.name), !c.by_email_or_alias.empty());
  }
  // The e-mail comes from the record, where it is the number 7, and not from the column, which
  // holds a proper address.
  EXPECT_FALSE(store::users::find_by_proxy_name(*conn, "ann")->email.has_value());
  // The last argument is the user to leave out: "dir-bob" is taken for user 1, but not for user 2,
  // who owns it.
  EXPECT_TRUE(store::users::external_id_taken(*conn, "dir-bob", 1));
  EXPECT_FALSE(store::users::external_id_taken(*conn, "dir-bob", 2));
  EXPECT_EQ(store::users::count_others(*conn, 2), 3);
}

// A user not yet stored, with no id set. The external_id repeats the e-mail, so a test can tell
// whether a way of creating writes that column.
store::User draft(const std::string& email, const std::string& alias) {
  store::User user;
  user.name = "New";
  user.email = email;
  user.alias = alias;
  user.external_id = email;
  user.created_at = "2025-02-01 00:00:00";
  return user;
}

TEST_F(UserStore, CreatedRowsHoldTheirIdInTheRecord) {
  auto conn = db_->lock();
  const auto plain = store::users::create(*conn, draft("new@x.io", "new"));
  EXPECT_EQ(plain.id, 5);
  const auto proxied = store::users::create_for_proxy(*conn, draft("px@x.io", ""));
  ASSERT_TRUE(proxied.has_value());
  EXPECT_EQ(proxied->id, 6);
  // Plain creation keeps no external_id column; the proxy's first visit does.
  EXPECT_EQ(rows("SELECT id, email, alias, external_id, federated_claim, created_at, "
                 "json_extract(data, '$.id') FROM users WHERE id > 4"),
            json::parse(R"([[5, "new@x.io", "new", "", 0, "2025-02-01 00:00:00", 5],
                            [6, "px@x.io", "", "px@x.io", 0, "2025-02-01 00:00:00", 6]])"));

  // Ann already holds this address, so a fresh alias does not help: nothing is created, and the
  // count is the four seeded rows plus the two above.
  EXPECT_EQ(store::users::create_for_proxy(*conn, draft("ann@x.io", "other")), std::nullopt);
  EXPECT_EQ(store::row_counts::users(*conn), 6);
}

TEST_F(UserStore, AClaimOfANameAlreadyClaimedRewritesThatRow) {
  auto conn = db_->lock();
  const auto claimed = store::users::create_claimed(*conn, draft("dir-ann", "Ann D"));
  EXPECT_EQ(claimed.id, 5);
  auto again = draft("dir-ann", "Ann D");
  again.name = "Ann Again";
  // The same external_id leads back to row 5 and replaces its record; no row 6 appears. Unlike a
  // proxy's first visit, a claimed row has federated_claim set.
  EXPECT_EQ(store::users::create_claimed(*conn, std::move(again)).id, 5);
  EXPECT_EQ(rows("SELECT id, external_id, federated_claim, json_extract(data, '$.name') "
                 "FROM users WHERE id > 4"),
            json::parse(R"([[5, "dir-ann", 1, "Ann Again"]])"));
}

TEST_F(UserStore, VerifyingAndRemovingTouchOnlyTheirRow) {
  auto conn = db_->lock();
  const net::Ipv6Bytes address{0xfd, 1};
  // Bound before the removal, so that the lookup afterwards shows the binding going with its user.
  store::device_bindings::bind(*conn, address, 2, 100);
  store::users::mark_verified(*conn, 2, 1234);
  EXPECT_EQ(rows("SELECT id FROM users WHERE email_verified_at = 1234"), json::parse("[[2]]"));
  EXPECT_TRUE(store::users::remove(*conn, 2));
  EXPECT_FALSE(store::users::remove(*conn, 2));
  EXPECT_EQ(store::device_bindings::find_user(*conn, address), std::nullopt);
  EXPECT_EQ(store::row_counts::users(*conn), 3);
  for (const std::uint64_t id : {1, 2, 3, 4})
    EXPECT_EQ(store::users::exists(*conn, id), id != 2) << id;
}

TEST_F(UserStore, ABindingMovesToItsNewUserAndKeepsWhenItWasFirstBound) {
  auto conn = db_->lock();
  const net::Ipv6Bytes address{0xfd, 2};
  EXPECT_EQ(store::device_bindings::find_user(*conn, address), std::nullopt);
  store::device_bindings::bind(*conn, address, 1, 100);
  // Binding a known address again updates its one row: the user becomes 3 and last_seen 200, while
  // bound_at stays 100.
  store::device_bindings::bind(*conn, address, 3, 200);
  EXPECT_EQ(store::device_bindings::find_user(*conn, address), 3);
  EXPECT_EQ(rows("SELECT ostrale_addr, user_id, device_label, bound_at, last_seen "
                 "FROM device_bindings"),
            json::array({{net::format_ipv6(address), 3, nullptr, 100, 200}}));
}

TEST_F(UserStore, GrantingAdminMakesTheGroupOnceAndKeepsWhatIsThere) {
  auto conn = db_->lock();
  store::admins_group::grant(*conn, 1);
  store::admins_group::grant(*conn, 3);
  // A repeated grant must leave one membership, not two.
  store::admins_group::grant(*conn, 3);
  EXPECT_EQ(rows("SELECT g.id, g.workspace_id, m.member_id, m.member_type FROM groups g "
                 "JOIN group_members m ON m.group_id = g.id WHERE g.name = 'admins' "
                 "ORDER BY m.member_id"),
            json::parse(R"([[1, null, 1, "user"], [1, null, 3, "user"]])"));
  // The right belongs to the group and is written once, however many members join. Its
  // workspace_ids is the text "[]", not NULL.
  EXPECT_EQ(rows("SELECT group_id, right, workspace_ids FROM group_rights"),
            json::parse(R"([[1, "admin", "[]"]])"));
}

}  // namespace
}  // namespace orvo
