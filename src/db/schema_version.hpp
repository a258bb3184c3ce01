#pragma once
// The layout version that opening the database writes into the file (PRAGMA user_version), so
// that tools reading a copy of the file can tell which layout it holds. Raise it with every
// change to the tables, indexes or triggers. The server refuses to open a file written by a
// newer build, and leaves it as it is.

namespace orvo::db {

// 1: the layout with the live_roots table and its triggers. Files from before numbering read 0.
// 2: sign-in tokens in a table of their own; users.federated_claim, set on accounts claimed
//    from the proxy's directory; the index of pending uploads by uploader.
// 3: the readiness_probe table.
// 4: messages_fts with each message's channel as a second column; the unread_blocks counters
//    and their triggers.
inline constexpr int kSchemaVersion = 4;

}  // namespace orvo::db
