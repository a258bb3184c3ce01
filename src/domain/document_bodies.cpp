#include "domain/document_bodies.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "blobs/storage.hpp"
#include "db/db.hpp"
#include "domain/magic_links.hpp"
#include "log/log.hpp"
#include "tables/documents.hpp"

namespace orvo::document_bodies {

namespace {

using nlohmann::json;

// The log target of the document family, whose bodies these are.
constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::document";

// Enough of a random token that two saves never share a side file.
constexpr std::size_t kSaveNameLength = 16;

// Settling a save and reading a body exclude each other, per document: a reader that chose a
// side file never finds it renamed away, nor the body replaced by a save its snapshot does not
// name. A fixed table of stripes keeps documents apart without one lock each.
std::mutex& body_lock(std::uint64_t id) {
  static std::array<std::mutex, 64> stripes;
  return stripes[id % stripes.size()];
}

std::optional<std::string> string_member(const json& record, const char* key) {
  const auto member = record.find(key);
  if (member == record.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string side_path(const Save& save) {
  return fmt::format("{}.save-{}", save.storage_path, save.name);
}

// The save the record names, when it has a storage path and names one.
std::optional<Save> named_save(const json& record) {
  auto path = string_member(record, "storage_path");
  auto name = string_member(record, kSaveMember);
  if (!path || !name) return std::nullopt;
  return Save{std::move(*path), std::move(*name)};
}

}  // namespace

Save write_save(StorageBackend& storage, const std::string& storage_path,
                std::string_view content) {
  Save save{storage_path, draw_token().substr(0, kSaveNameLength)};
  storage.put(side_path(save), content);
  return save;
}

void settle(db::Db& db, StorageBackend& storage, std::uint64_t id, const Save& save) {
  const std::lock_guard lock(body_lock(id));
  const auto named = named_save(store::documents::get(*db.read(), id));
  if (named && named->name == save.name) {
    storage.place(side_path(save), save.storage_path);
  } else {
    storage.discard(side_path(save));
  }
}

std::pair<json, std::optional<std::string>> read_with_body(db::Db& db, StorageBackend& storage,
                                                           std::uint64_t id) {
  const std::lock_guard lock(body_lock(id));
  json record = store::documents::get(*db.read(), id);
  auto file = string_member(record, "storage_path");
  if (!file) return {std::move(record), std::nullopt};
  try {
    if (const auto save = named_save(record); save && storage.exists(side_path(*save))) {
      file = side_path(*save);
    }
    return {std::move(record), storage.get(*file)};
  } catch (const std::exception&) {
    return {std::move(record), ""};
  }
}

void settle_all(db::Db& db, StorageBackend& storage) {
  const json records = store::documents::all(*db.read());
  for (const json& record : records) {
    const auto save = named_save(record);
    if (!save) continue;
    try {
      if (storage.exists(side_path(*save))) storage.place(side_path(*save), save->storage_path);
    } catch (const std::exception& e) {
      ORVO_LOG(log::Level::Warn, kLogTarget, "document body left in its save's side file",
               log::Field("document_id", record.value("id", json()).dump()),
               log::Field("storage_path", save->storage_path), log::Field("error", e.what()));
    }
  }
}

json answered(json record) {
  record.erase(kSaveMember);
  return record;
}

}  // namespace orvo::document_bodies
