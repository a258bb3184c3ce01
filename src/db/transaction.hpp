#pragma once
// All-or-nothing groups of statements on the locked connection. Each undoes its work when it
// goes out of scope unfinished, so an exception leaves the database as it was before; their
// destructors never throw. Statement failures are thrown as `Stmt` throws them.

#include <string>

namespace orvo::db {

class Conn;

// A write transaction: BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Conn& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A COMMIT that fails leaves the transaction open for the destructor to roll back.
  void commit();

 private:
  Conn& conn_;
  bool committed_ = false;
};

// A read transaction: BEGIN (deferred) on construction, COMMIT on destruction however the reads
// inside it ended, so that they all see one snapshot of the file. For tools reading a file
// outside a Db, whose read guards take their own.
class ReadTransaction {
 public:
  explicit ReadTransaction(Conn& conn);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();

 private:
  Conn& conn_;
};

// A named savepoint, which may sit inside a transaction: undoing it keeps the work done before
// it. `name` is an SQL identifier written by the caller's code, never taken from input.
class Savepoint {
 public:
  Savepoint(Conn& conn, std::string name);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the work done since construction.
  void release();
  // Undoes the work done since construction and ends the savepoint. Unlike the destructor it
  // reports a failure, for callers that must not go on when the undo did not happen.
  void rollback();

 private:
  Conn& conn_;
  std::string name_;
  bool finished_ = false;
};

}  // namespace orvo::db
