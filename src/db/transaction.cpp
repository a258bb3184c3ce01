#include "db/transaction.hpp"

#include <utility>

#include "db/db.hpp"

namespace orvo::db {

// The write lock is taken at the start, where SQLite's busy handler waits for it. A deferred
// transaction that has begun by reading is refused the lock at once when another connection
// holds it for a moment (a reader checking the log's index takes it briefly, and so may a tool
// beside the server), and the call would fail with "database is locked".
Transaction::Transaction(Conn& conn) : conn_(conn) {
  conn_.prepare("BEGIN IMMEDIATE").run();
}

Transaction::~Transaction() {
  if (committed_) return;
  try {
    conn_.prepare("ROLLBACK").run();
  } catch (...) {
    // SQLite may already have rolled back on its own (a full disk, an I/O error); either way
    // nothing of the transaction remains.
  }
}

void Transaction::commit() {
  conn_.prepare("COMMIT").run();
  committed_ = true;
}

ReadTransaction::ReadTransaction(Conn& conn) : conn_(conn) {
  conn_.prepare("BEGIN").run();
}

ReadTransaction::~ReadTransaction() {
  try {
    conn_.prepare("COMMIT").run();
  } catch (...) {
    // A read transaction holds no changes; one that cannot end ends with its connection.
  }
}

Savepoint::Savepoint(Conn& conn, std::string name) : conn_(conn), name_(std::move(name)) {
  conn_.prepare("SAVEPOINT " + name_).run();
}

Savepoint::~Savepoint() {
  if (finished_) return;
  try {
    rollback();
  } catch (...) {
    // The enclosing transaction is then already gone, or its owner rolls it back.
  }
}

void Savepoint::release() {
  conn_.prepare("RELEASE " + name_).run();
  finished_ = true;
}

void Savepoint::rollback() {
  // ROLLBACK TO keeps the savepoint open; RELEASE then ends it.
  conn_.prepare("ROLLBACK TO " + name_).run();
  conn_.prepare("RELEASE " + name_).run();
  finished_ = true;
}

}  // namespace orvo::db
