#pragma once
// message.list's answer written straight as text. A record in the form the server stores
// (compact enough to check quickly, keys in order, none sorting before "attachments") passes
// through undecoded with its files put in front; any other record is decoded and encoded again.
// Either way the answer is the one decoding every record would give.

#include <string>
#include <vector>

#include "call/preserialized.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

// The live messages among `stored` (record texts, in answer order) with their files, as JSON
// text. Soft-deleted records and texts that are not JSON objects are left out.
PreserializedText listed_messages(db::Conn& conn, const std::vector<std::string>& stored);

}  // namespace orvo
