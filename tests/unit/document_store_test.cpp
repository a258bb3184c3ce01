// The document store over rows that plain SQL wrote: what it reads, and what it writes back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "e2e/support/server_process.hpp"
#include "tables/documents.hpp"

namespace orvo {
namespace {

using nlohmann::json;

// Gives each test its own database, seeded past the store so that it holds rows the store would
// not write itself: text that is not JSON, JSON that is not an object, and a deleted_at of the
// wrong type. Workspace 1 has rows 1 to 5, workspace 2 only row 6.
class DocumentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open(dir_.path() / "collab.db");
    db_->lock()->exec(R"sql(
      INSERT INTO documents (id, workspace_id, data, created_at) VALUES
        (1, 1, '{"id":1,"title":"old","deleted_at":5,"tags":["a"]}', '2025-01-01 00:00:00'),
        (2, 1, 'not json', '2025-01-02 00:00:00'),
        (3, 1, '[3]', '2025-01-02 00:00:00'),
        (4, 1, '{"id":4,"deleted_at":null}', '2025-01-02 00:00:00'),
        (5, 1, '{"id":5,"deleted_at":"2025-01-03 00:00:00"}', '2025-01-02 00:00:00'),
        (6, 2, '{"id":6}', '2025-01-09 00:00:00');
    )sql");
  }

  // Returns the raw column, so tests can compare the exact text written. It takes the connection
  // itself, which is why its callers close their own lock block first.
  std::string stored_text(std::int64_t id) {
    auto conn = db_->lock();
    auto stmt = conn->prepare("SELECT data FROM documents WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.step() ? stmt.text(0) : "(no row)";
  }

  // Members are destroyed in reverse order, so the database is closed before its directory object
  // goes. Keep dir_ declared first.
  test::TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(DocumentStore, ListsAWorkspaceNewestFirstWithoutUnreadableRows) {
  auto conn = db_->lock();
  json listed = json::array();
  json deleted = json::array();
  for (const auto& document : store::documents::list(*conn, 1)) {
    // A record without an id adds null, which keeps both arrays the same length.
    listed.push_back(document.id ? json(*document.id) : json());
    deleted.push_back(document.is_deleted());
  }
  // Rows 2 and 3 hold no object; 5 and 4 share a second and follow their ids.
  EXPECT_EQ(listed, json::parse("[5, 4, 1]"));
  // Any stored value but null marks a document deleted, one of a type no member reads included.
  EXPECT_EQ(deleted, json::parse("[true, false, true]"));
  // 2^63 is one more than SQLite's signed 64-bit integers can hold; it must match no workspace
  // rather than wrap to a negative id.
  EXPECT_TRUE(store::documents::list(*conn, std::uint64_t{1} << 63).empty());
}

TEST_F(DocumentStore, ASavedRecordKeepsWhatItDoesNotName) {
  {
    auto conn = db_->lock();
    auto document = store::documents::load(*conn, 1);
    EXPECT_EQ(document.title, "old");
    document.title = "new";
    document.content_save = "abc";
    store::documents::save(*conn, 1, document);
  }
  // The wrongly typed deleted_at and the unknown tags survive the round trip through load and
  // save. Keys come out sorted.
  EXPECT_EQ(stored_text(1),
            R"({"content_save":"abc","deleted_at":5,"id":1,"tags":["a"],"title":"new"})");
}

TEST_F(DocumentStore, MissingAndUnreadableRows) {
  auto conn = db_->lock();
  // The first id has no row and the second cannot be one. Loading either gives the same error,
  // with the id printed unsigned, while saving does nothing and does not throw.
  for (const std::uint64_t id : {std::uint64_t{404}, std::uint64_t{1} << 63}) {
    try {
      store::documents::load(*conn, id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.text(), "Internal: document " + std::to_string(id) + " not found");
    }
    store::documents::save(*conn, id, store::Document{});
  }
  // Six rows were seeded. The text that is not JSON is left out, while the array in row 3 still
  // counts here, unlike in list().
  EXPECT_EQ(store::documents::all(*conn).size(), 5u);  // the saves added nothing
  EXPECT_THROW(store::documents::load(*conn, 2), RpcError);
}

TEST_F(DocumentStore, ANewRowHasItsRecordOnlyOnceSaved) {
  {
    auto conn = db_->lock();
    const auto id = store::documents::add_row(*conn, 2, "2025-02-01 00:00:00");
    EXPECT_EQ(id, 7);
    EXPECT_EQ(store::documents::list(*conn, 2).size(), 1u) << "an empty record does not parse";
    store::Document record;
    record.id = id;
    // An explicit kNull is written as null, whereas members never set, such as the title, are
    // absent from the stored text.
    record.channel_id = store::kNull;
    store::documents::save(*conn, 7, record);
    // The row's own created_at orders it before the older document 6.
    const auto listed = store::documents::list(*conn, 2);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 7);
  }
  EXPECT_EQ(stored_text(7), R"({"channel_id":null,"id":7})");
}

TEST_F(DocumentStore, ASecondShareOfTheSameUserReplacesTheFirst) {
  auto conn = db_->lock();
  store::documents::share(*conn, 1, 3, "viewer");
  // User 3 is shared with first but expected last, so the list does not follow the order of first
  // sharing.
  store::documents::share(*conn, 1, 2, "viewer");
  const auto share = store::documents::share(*conn, 1, 3, "editor");
  EXPECT_EQ(store::record_json(share),
            json::parse(R"({"document_id":1,"role":"editor","user_id":3})"));
  json shares = json::array();
  for (const auto& collaborator : store::documents::collaborators(*conn, 1)) {
    shares.push_back(store::record_json(collaborator));
  }
  EXPECT_EQ(shares, json::parse(R"([{"document_id":1,"role":"viewer","user_id":2},
                                    {"document_id":1,"role":"editor","user_id":3}])"));
  EXPECT_TRUE(store::documents::collaborators(*conn, 5).empty());
}

}  // namespace
}  // namespace orvo
