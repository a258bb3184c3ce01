#include "db/transaction.hpp"

#include <utility>

#include "db/db.hpp"

namespace orvo::db {

Transaction::Transaction(Conn& conn) : conn_(conn) {
  conn_.prepare("BEGIN").run();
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
