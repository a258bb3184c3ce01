/*
 * Turns one download request into a file, a not-modified answer or a refusal, through steps that
 * can each end it: parse the id, settle the caller, spend a rate token, check access and read the
 * stored record, then open the blob. Expected refusals travel back as values in the returned
 * variant, so a step hands its RpcError on instead of throwing it. The access check and the row
 * read share one database connection, which is given back before the record is parsed and the blob
 * opened. Storage is reached last, so a refused caller never causes a file to be opened.
 */
#include "handlers/attachment_download.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "db/db.hpp"
#include "domain/attachments.hpp"
#include "identity/request_caller.hpp"
#include "log/log.hpp"
#include "rate_limit/rate_limiter.hpp"
#include "state/app_state.hpp"
#include "tables/attachments.hpp"
#include "tables/stored_records.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::attachment";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Strips spaces and tabs only. For the five characters ` "7" ` the first kept index is 1 and the
// last 3, so 3 - 1 + 1 = 3 characters remain. The result points into `text` and must not outlive
// it.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The fallback also covers a record that is not an object and a member that is null or a number,
// so an oddly shaped record does not throw here.
std::string text_member(const json& record, std::string_view key, std::string_view fallback) {
  if (record.is_object()) {
    const auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Throws RpcError::internal when the database cannot be asked.
Caller settle_download_caller(AppState& state, const RequestClaims& claims) {
  // The development user picker names users by id, as RPC calls do with caller_id; an id that
  // no row can have names nobody.
  auto picked = claims.user ? net::parse_u64(*claims.user) : std::nullopt;
  if (picked && !lookup_id(*picked)) picked.reset();
  return settle_request_caller(state.identity_sources(), claims, picked);
}

// A download costs what a read call costs, from the same budget: the caller's, or without a
// user the TCP peer's, as for RPC calls.
std::optional<std::uint64_t> spend_read_token(AppState& state, const Caller& caller,
                                              const DownloadRequest& request) {
  if (caller.user_id) return state.rate_limiter.check_class(*caller.user_id, RateClass::Read);
  if (const auto peer = peer_key(request.peer)) {
    return state.rate_limiter.check_peer_class(*peer, RateClass::Read);
  }
  // With neither a user nor a peer key there is no budget to charge, and the empty result lets the
  // download go on.
  return std::nullopt;
}

// The underlying error goes to the log only; the returned refusal carries just the short `what`.
RpcError server_error(std::uint64_t id, std::string_view what, std::string_view error) {
  ORVO_LOG(log::Level::Error, kLogTarget, fmt::format("attachment download failed: {}", what),
           log::Field("attachment_id", id), log::Field("error", error));
  return RpcError::internal({fmt::format("attachment download failed: {}", what)});
}

// The stored record of an attachment the caller may read, or why it is refused.
std::variant<RpcError, json> readable_record(AppState& state, const Caller& caller,
                                             std::uint64_t id) {
  std::optional<std::string> text;
  {
    auto conn = state.db->read();
    try {
      check_attachment_access(*conn, caller, id);
    } catch (const RpcError& e) {
      // Only internal failures are logged and reworded; a denial or a missing attachment reaches
      // the client as the access rule phrased it.
      if (e.kind() == RpcError::Kind::Internal) {
        return server_error(id, "access check failed", e.text());
      }
      return e;
    } catch (const std::exception& e) {
      return server_error(id, "access check failed", e.what());
    }
    try {
      text = store::attachments::find_text(*conn, id);
    } catch (const std::exception&) {
      text.reset();
    }
  }
  if (!text) return attachment_not_found(id);
  auto record = parse_record(*text, Unparsable::Skip);
  if (!record) return server_error(id, "stored record is not valid JSON", "");
  return std::move(*record);
}

Download read_file(AppState& state, const DownloadRequest& request, std::uint64_t id,
                   const json& record, std::size_t part_size) {
  // The tag depends on the id alone, so attachment 42 has the tag "42" with its quotes, and a
  // match can be answered without opening the blob.
  const std::string etag = fmt::format("\"{}\"", id);
  if (const auto match = usable_header(request.if_none_match);
      match && trim_blanks(*match) == etag) {
    return NotModified{etag};
  }

  // The first part is read here, on the pool thread that checked access, so that a small blob
  // is answered without another hop.
  DownloadedFile file;
  try {
    file.rest = state.storage->open(text_member(record, "storage_path", ""));
    file.first = file.rest->read(part_size);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Debug, kLogTarget, "attachment download: blob unreadable",
             log::Field("attachment_id", id), log::Field("error", e.what()));
    return attachment_not_found(id);
  }
  // A null `rest` tells the receiver that `first` is the whole blob. With a part size of 64, a
  // blob of 10 bytes read in full ends up so, and its reader is released here.
  if (file.rest->remaining() == 0) file.rest.reset();
  file.mime_type = text_member(record, "mime_type", kOctetStream);
  file.filename = text_member(record, "filename", "file");
  // An exact comparison with the stored type: another image type, such as image/svg+xml, leaves
  // the flag false.
  file.inline_image = file.mime_type == "image/png" || file.mime_type == "image/jpeg" ||
                      file.mime_type == "image/gif" || file.mime_type == "image/webp";
  file.etag = etag;
  return file;
}

}  // namespace

Download download_attachment(AppState& state, const DownloadRequest& request,
                             std::size_t part_size) {
  // Parsed first because the failures below log the id; text such as "abc" ends here without
  // costing a token.
  const auto id = net::parse_u64(request.id_text);
  if (!id) return RpcError::validation("attachment id is not an unsigned 64-bit number");

  Caller caller;
  try {
    caller = settle_download_caller(
        state, read_request_claims(state.ostrale_auto, request.via_unix_socket, request.peer,
                                   request.user));
  } catch (const RpcError& e) {
    return server_error(*id, "identity resolution failed", e.text());
  } catch (const std::exception& e) {
    return server_error(*id, "identity resolution failed", e.what());
  }

  // Spent before the access check, so a denied, missing or unchanged attachment costs as much as a
  // delivered one.
  if (const auto retry_after_ms = spend_read_token(state, caller, request)) {
    return RpcError::rate_limited(*retry_after_ms);
  }

  auto record = readable_record(state, caller, *id);
  if (auto* refused = std::get_if<RpcError>(&record)) return std::move(*refused);
  return read_file(state, request, *id, std::get<json>(record), part_size);
}

}  // namespace orvo
