#include "db/transaction.hpp"

#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "e2e/support/server_process.hpp"

namespace orvo::db {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open(dir_.path() / "collab.db");
    db_->lock()->exec(
        "CREATE TABLE notes (id INTEGER PRIMARY KEY);"
        "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
        "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parents(id) "
        "DEFERRABLE INITIALLY DEFERRED);");
  }

  static void insert_note(Conn& conn, std::int64_t id) {
    conn.prepare("INSERT INTO notes (id) VALUES (?1)").bind(1, id).run();
  }

  static std::set<std::int64_t> notes(Conn& conn) {
    std::set<std::int64_t> ids;
    auto stmt = conn.prepare("SELECT id FROM notes");
    while (stmt.step()) ids.insert(stmt.int64(0));
    return ids;
  }

  // BEGIN fails inside an open transaction, so a fresh one shows the last one has ended.
  static void expect_no_open_transaction(Conn& conn) {
    EXPECT_NO_THROW(Transaction(conn).commit());
  }

  test::TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(TransactionTest, CommitKeepsTheWork) {
  auto conn = db_->lock();
  {
    Transaction transaction(*conn);
    insert_note(*conn, 1);
    insert_note(*conn, 2);
    transaction.commit();
  }
  EXPECT_EQ(notes(*conn), (std::set<std::int64_t>{1, 2}));
  expect_no_open_transaction(*conn);
}

TEST_F(TransactionTest, LeavingWithoutCommitUndoesTheWork) {
  auto conn = db_->lock();
  insert_note(*conn, 1);
  {
    Transaction transaction(*conn);
    insert_note(*conn, 2);
  }
  EXPECT_THROW(
      {
        Transaction transaction(*conn);
        insert_note(*conn, 3);
        insert_note(*conn, 1);  // a duplicate key: the statement throws
        transaction.commit();
      },
      std::runtime_error);
  EXPECT_EQ(notes(*conn), std::set<std::int64_t>{1});
  expect_no_open_transaction(*conn);
}

// A deferred foreign key fails at COMMIT: the caller hears of it and nothing is kept.
TEST_F(TransactionTest, FailedCommitThrowsAndKeepsNothing) {
  auto conn = db_->lock();
  {
    Transaction transaction(*conn);
    insert_note(*conn, 1);
    conn->exec("INSERT INTO children (id, parent_id) VALUES (1, 42)");
    EXPECT_THROW(transaction.commit(), std::runtime_error);
  }
  EXPECT_TRUE(notes(*conn).empty());
  expect_no_open_transaction(*conn);
}

// The undo in a destructor may find the transaction already gone; that must not escape, or an
// unwinding caller would terminate the process.
TEST_F(TransactionTest, DestructorsTolerateAnAlreadyEndedTransaction) {
  auto conn = db_->lock();
  EXPECT_NO_THROW({
    Transaction transaction(*conn);
    Savepoint savepoint(*conn, "inner");
    insert_note(*conn, 1);
    conn->exec("ROLLBACK");
  });
  EXPECT_TRUE(notes(*conn).empty());
  expect_no_open_transaction(*conn);
}

// Undoing a savepoint, by rollback() or by leaving its scope, keeps what the outer transaction
// did before and after it.
TEST_F(TransactionTest, UndoneSavepointKeepsTheOuterWork) {
  for (const bool explicit_rollback : {true, false}) {
    SCOPED_TRACE(explicit_rollback ? "rollback()" : "destructor");
    auto conn = db_->lock();
    conn->exec("DELETE FROM notes");
    {
      Transaction transaction(*conn);
      insert_note(*conn, 1);
      {
        Savepoint savepoint(*conn, "inner");
        insert_note(*conn, 2);
        if (explicit_rollback) savepoint.rollback();
      }
      insert_note(*conn, 3);
      transaction.commit();
    }
    EXPECT_EQ(notes(*conn), (std::set<std::int64_t>{1, 3}));
    expect_no_open_transaction(*conn);
  }
}

// Released work belongs to the outer transaction: kept by its commit, undone by its rollback.
TEST_F(TransactionTest, ReleasedSavepointFollowsTheOuterTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "outer commit" : "outer rollback");
    auto conn = db_->lock();
    conn->exec("DELETE FROM notes");
    {
      Transaction transaction(*conn);
      Savepoint savepoint(*conn, "inner");
      insert_note(*conn, 1);
      savepoint.release();
      if (commit) transaction.commit();
    }
    EXPECT_EQ(notes(*conn), commit ? std::set<std::int64_t>{1} : std::set<std::int64_t>{});
    expect_no_open_transaction(*conn);
  }
}

}  // namespace
}  // namespace orvo::db
