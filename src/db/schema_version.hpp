#pragma once
// The layout version that opening the database writes into the file (PRAGMA user_version), so
// that tools reading a copy of the file can tell which layout it holds. Raise it with every
// change to the tables, indexes or triggers. A file never goes down: opening one written by a
// newer build leaves its number as it is.

namespace orvo::db {

// 1: the layout with the live_roots table and its triggers. Files from before numbering read 0.
// 2: sign-in tokens in a table of their own.
inline constexpr int kSchemaVersion = 2;

}  // namespace orvo::db
