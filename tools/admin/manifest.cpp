/*
 * Turns a Manifest into JSON text and back. to_text and read_manifest mirror each other, with
 * fact_json and read_fact as the shared shape for the database and for each blob, so a member
 * added on one side needs its counterpart on the other. Errors in the content are rethrown with
 * the manifest's path in front.
 */
#include "manifest.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvo::admin {

namespace {

using nlohmann::json;

// to_text writes this number and read_manifest accepts no other; the message there spells it out
// as well, so change both together.
constexpr int kFormat = 1;

json fact_json(const FileFact& fact) {
  return {{"sha256", fact.sha256}, {"size", fact.size}};
}

// Checks the type and length of the hash, not its digits. Facts are compared as text, so it must
// be lower case, as Sha256::hex() writes it, to match.
FileFact read_fact(const json& object) {
  const auto& sha = object.at("sha256");
  if (!sha.is_string() || sha.get_ref<const std::string&>().size() != 64) {
    throw std::runtime_error("sha256 is not a SHA-256 in hex");
  }
  return {object.at("size").get<std::uint64_t>(), sha.get<std::string>()};
}

// The key tells the owner: "attachment_id": 7 gives owner "attachment" and id 7. If both keys are
// present, the document wins because it is looked up last.
BlobEntry read_blob(const json& object) {
  BlobEntry entry;
  for (const char* owner : {"attachment", "document"}) {
    const auto id = object.find(std::string(owner) + "_id");
    if (id != object.end()) {
      entry.ref.owner = owner;
      entry.ref.id = id->get<std::int64_t>();
    }
  }
  if (entry.ref.owner.empty()) throw std::runtime_error("a blob names no attachment or document");
  entry.ref.path = object.at("path").get<std::string>();
  entry.fact = read_fact(object);
  return entry;
}

}  // namespace

std::string BlobRef::name() const {
  return fmt::format("{} {}", owner, id);
}

std::string to_text(const Manifest& manifest) {
  json blobs = json::array();
  for (const auto& blob : manifest.blobs) {
    json entry = fact_json(blob.fact);
    entry[blob.ref.owner + "_id"] = blob.ref.id;
    entry["path"] = blob.ref.path;
    blobs.push_back(std::move(entry));
  }
  json database = fact_json(manifest.database);
  // For people reading the file; read_manifest takes only the hash and size from this object.
  database["path"] = kDatabaseFile;
  const json document{{"format", kFormat},
                      {"server_version", manifest.server_version},
                      {"schema_version", manifest.schema_version},
                      {"created_at", manifest.created_at},
                      {"database", std::move(database)},
                      {"tables", manifest.tables},
                      {"blobs", std::move(blobs)}};
  // Indents with one tab per level. With `replace`, bytes that are not valid UTF-8 become
  // replacement characters, where the default would throw.
  return document.dump(1, '\t', false, json::error_handler_t::replace) + "\n";
}

Manifest read_manifest(const std::filesystem::path& backup_dir) {
  const auto path = backup_dir / kManifestFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot be read", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const json document = json::parse(text.str());
    // Checked before the other members, so a manifest of another format is reported as that and
    // not as one with a missing member.
    if (document.at("format").get<int>() != kFormat) {
      throw std::runtime_error("format is not 1; this tool reads format 1");
    }
    Manifest manifest;
    manifest.server_version = document.at("server_version").get<std::string>();
    manifest.schema_version = document.at("schema_version").get<int>();
    manifest.created_at = document.at("created_at").get<std::string>();
    manifest.database = read_fact(document.at("database"));
    manifest.tables = document.at("tables").get<std::map<std::string, std::int64_t>>();
    for (const auto& blob : document.at("blobs")) manifest.blobs.push_back(read_blob(blob));
    return manifest;
  } catch (const json::exception& e) {
    // The library's text may quote raw bytes of the file; its id and kind are enough.
    throw std::runtime_error(
        fmt::format("{}: not a backup manifest (JSON error {})", path.string(), e.id));
  } catch (const std::runtime_error& e) {
    // Catches the errors thrown above and in read_fact and read_blob. JSON exceptions do not
    // derive from std::runtime_error, hence the separate handler.
    throw std::runtime_error(fmt::format("{}: {}", path.string(), e.what()));
  }
}

}  // namespace orvo::admin
