#pragma once
// Document bodies and the saves that replace them. A save writes its body to a side file of its
// own ("{storage_path}.save-{name}") and flushes it before the unit that names the save in the
// record's `content_save`; once that unit has ended, the side file is renamed over the body
// (`settle`). A record whose save still has its side file (the save is settling, or the process
// died after the commit) has its body there. So the title and the body a reader sees come from
// one save, after a crash too, and the last save committed wins for both. The record's
// `storage_path` never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvo {
class StorageBackend;
namespace db {
class Db;
}
}  // namespace orvo

namespace orvo::document_bodies {

// The record member naming the save whose body the document has; records from before saves,
// and new documents, have none: their body is at `storage_path`.
inline constexpr const char* kSaveMember = "content_save";

struct Save {
  std::string storage_path;
  std::string name;
};

// Writes `content` as a new save of the body at `storage_path`, on disk with its directory entry
// when it returns. Throws StorageError.
Save write_save(StorageBackend& storage, const std::string& storage_path, std::string_view content);

// Once the unit that was to name `save` in document `id` has ended, committed or not: renames the
// save's side file over the body while the record names the save, and removes it otherwise (its
// unit failed, or a later save committed). Throws StorageError and database failures; a
// committed save whose side file stays is still read from there, and start-up settles it.
void settle(db::Db& db, StorageBackend& storage, std::uint64_t id, const Save& save);

// The record of document `id` with the body of the save it names, read while no save of the
// document settles: nothing for a record without a storage path, "" for a body that cannot be
// read. Record look-ups throw as store::documents::get does.
std::pair<nlohmann::json, std::optional<std::string>> read_with_body(db::Db& db,
                                                                     StorageBackend& storage,
                                                                     std::uint64_t id);

// For start-up, before anything is served: renames every side file that a record names over its
// body. A failure is logged and leaves that save to be read from its side file.
void settle_all(db::Db& db, StorageBackend& storage);

// The record as answers show it: without the save member, which only the server reads.
nlohmann::json answered(nlohmann::json record);

}  // namespace orvo::document_bodies
