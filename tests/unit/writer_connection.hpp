#pragma once
// Handlers in process with a hold on the writer's own SQLite connection, which the database
// layer keeps to itself, for the hooks that watch or veto its commits. SQLite hands every
// connection it opens to the registered extensions; the one `db::open` keeps is the last it opens.

#include <sqlite3.h>

#include <memory>

#include "unit/handler_fixture.hpp"

namespace orvo::test {

class WriterConnectionTest : public HandlerTest {
 protected:
  std::unique_ptr<db::Db> open_database() override {
    const auto entry = reinterpret_cast<void (*)()>(&remember_connection);
    opened() = nullptr;
    sqlite3_auto_extension(entry);
    auto db = HandlerTest::open_database();
    sqlite3_cancel_auto_extension(entry);
    writer_ = opened();
    return db;
  }

  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_NE(writer_, nullptr);
  }

  sqlite3* writer_ = nullptr;

 private:
  static sqlite3*& opened() {
    static sqlite3* connection = nullptr;
    return connection;
  }
  static int remember_connection(sqlite3* connection, char**, const sqlite3_api_routines*) {
    opened() = connection;
    return SQLITE_OK;
  }
};

}  // namespace orvo::test
