// The download route. It runs outside the RPC pipeline but settles its caller the same way,
// so a browser behind the proxy or an overlay device downloads exactly what its RPC calls
// could read; only status codes come back, because the answer is a file, not JSON.

#include "http/attachment_download.hpp"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "domain/attachments.hpp"
#include "identity/resolve.hpp"
#include "log/log.hpp"
#include "rate_limit/rate_limiter.hpp"
#include "rpc/pipeline.hpp"
#include "state/app_state.hpp"
#include "store/attachments.hpp"
#include "store/stored_records.hpp"

namespace orvo {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::attachment";
constexpr std::string_view kOctetStream = "application/octet-stream";

http::Answer status_only(unsigned status) {
  return {status, {}, {}, {}, {}};
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 8187 attr-char: what may stand unencoded in an ext-value.
bool is_attr_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_token(std::string_view text, std::size_t at) {
  while (at < text.size() && is_tchar(text[at])) ++at;
  return at;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The end of the quoted-string starting at `at`, or npos.
std::size_t skip_quoted(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string_view::npos;
  for (++at; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c == '\\') {
      if (++at >= text.size()) return std::string_view::npos;
      const auto escaped = static_cast<unsigned char>(text[at]);
      if (escaped != '\t' && (escaped < 0x20 || escaped > 0x7e)) return std::string_view::npos;
    } else if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The length of the UTF-8 character starting at `at`, or 1 for a byte that does not start a
// well-formed one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  }
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 1;
  }
  return length;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string text_member(const json& record, std::string_view key, std::string_view fallback) {
  if (record.is_object()) {
    const auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Throws RpcError::internal when the database cannot be asked.
Caller settle_download_caller(AppState& state, const DownloadRequest& request) {
  CallerClaims claims;
  claims.device = overlay_peer(state.ostrale_auto, request.peer);
  auto user = usable_header(request.user);
  if (user && user->empty()) user.reset();
  if (state.dev_mode) {
    // The development user picker names users by id, as RPC calls do with caller_id; an id
    // that no row can have names nobody.
    const auto picked = user ? net::parse_u64(*user) : std::nullopt;
    if (picked && lookup_id(*picked)) claims.picked_user = picked;
  } else if (request.via_unix_socket) {
    // Only the Unix socket sits behind the proxy that sets this header.
    claims.proxy_user = std::move(user);
  }
  return settle_caller(state.identity_sources(), claims);
}

unsigned status_of(const RpcError& error) {
  switch (error.kind()) {
    case RpcError::Kind::Unauthenticated:
      return 401;
    case RpcError::Kind::PermissionDenied:
      return 403;
    case RpcError::Kind::NotFound:
      return 404;
    default:
      return 500;
  }
}

// A download costs what a read call costs, from the same budget: the caller's, or without a
// user the TCP peer's, as for RPC calls.
std::optional<std::uint64_t> spend_read_token(AppState& state, const Caller& caller,
                                              const DownloadRequest& request) {
  if (caller.user_id) return state.rate_limiter.check_class(*caller.user_id, RateClass::Read);
  if (const auto peer = peer_key(request.peer)) {
    return state.rate_limiter.check_peer_class(*peer, RateClass::Read);
  }
  return std::nullopt;
}

// Retry-After counts whole seconds; rounding down would ask for a retry that is refused again.
std::uint64_t retry_after_seconds(std::uint64_t retry_after_ms) {
  return retry_after_ms / 1000 + (retry_after_ms % 1000 != 0 ? 1 : 0);
}

http::Answer server_error(std::uint64_t id, std::string_view what, std::string_view error) {
  ORVO_LOG(log::Level::Error, kLogTarget, fmt::format("attachment download failed: {}", what),
           log::Field("attachment_id", id), log::Field("error", error));
  return status_only(500);
}

}  // namespace

bool is_valid_media_type(std::string_view text) {
  std::size_t at = skip_token(text, 0);
  if (at == 0 || at >= text.size() || text[at] != '/') return false;
  const std::size_t subtype = at + 1;
  at = skip_token(text, subtype);
  if (at == subtype) return false;
  while (at < text.size()) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != ';') return false;
    at = skip_blanks(text, at + 1);
    if (at >= text.size() || !is_tchar(text[at])) continue;  // an empty parameter
    at = skip_token(text, at);
    if (at >= text.size() || text[at] != '=') return false;
    ++at;
    if (at < text.size() && text[at] == '"') {
      at = skip_quoted(text, at);
      if (at == std::string_view::npos) return false;
    } else {
      const std::size_t value = at;
      at = skip_token(text, at);
      if (at == value) return false;
    }
  }
  return true;
}

std::string content_disposition(std::string_view disposition, std::string_view filename) {
  // The stored name is the client's text, unsanitised. A quoted-string cannot carry control
  // characters and clients disagree about raw non-ASCII in it, so the quoted form is a safe
  // approximation and the exact name travels percent-encoded beside it.
  std::string fallback;
  for (std::size_t at = 0; at < filename.size();) {
    const auto byte = static_cast<unsigned char>(filename[at]);
    if (byte >= 0x80) {
      fallback += '_';
      at += utf8_length(filename, at);
      continue;
    }
    fallback += byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\' ? '_' : filename[at];
    ++at;
  }
  std::string encoded;
  for (const char c : filename) {
    if (is_attr_char(c)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", disposition, fallback, encoded);
}

namespace {

// The stored record of an attachment the caller may read, or the answer that refuses it.
std::variant<http::Answer, json> readable_record(AppState& state, const Caller& caller,
                                                 std::uint64_t id) {
  std::optional<std::string> text;
  {
    auto conn = state.db->read();
    try {
      check_attachment_access(*conn, caller, id);
    } catch (const RpcError& e) {
      const unsigned status = status_of(e);
      if (status == 500) return server_error(id, "access check failed", e.text());
      return status_only(status);
    } catch (const std::exception& e) {
      return server_error(id, "access check failed", e.what());
    }
    try {
      text = store::attachments::find_text(*conn, id);
    } catch (const std::exception&) {
      text.reset();
    }
  }
  if (!text) return status_only(404);
  auto record = parse_record(*text, Unparsable::Skip);
  if (!record) return server_error(id, "stored record is not valid JSON", "");
  return std::move(*record);
}

http::Answer file_answer(AppState& state, const DownloadRequest& request, std::uint64_t id,
                         const json& record) {
  const std::string storage_path = text_member(record, "storage_path", "");
  const std::string mime_type = text_member(record, "mime_type", kOctetStream);
  const std::string filename = text_member(record, "filename", "file");

  const std::string etag = fmt::format("\"{}\"", id);
  if (const auto match = usable_header(request.if_none_match);
      match && trim_blanks(*match) == etag) {
    http::Answer answer = status_only(304);
    answer.headers.emplace_back("ETag", etag);
    return answer;
  }

  // The first part is read here, on the pool thread that checked access, so that a small blob
  // is answered without another hop.
  std::unique_ptr<BlobReader> blob;
  std::string first;
  try {
    blob = state.storage->open(storage_path);
    first = blob->read(http::kBodyChunk);
  } catch (const std::exception& e) {
    ORVO_LOG(log::Level::Debug, kLogTarget, "attachment download: blob unreadable",
             log::Field("attachment_id", id), log::Field("error", e.what()));
    return status_only(404);
  }

  const bool inline_image = mime_type == "image/png" || mime_type == "image/jpeg" ||
                            mime_type == "image/gif" || mime_type == "image/webp";
  http::Answer answer{200, {}, std::move(first), {}, {}};
  if (blob->remaining() > 0) answer.rest = std::move(blob);
  // A stored type that is not a media type could break the header or smuggle one in; the
  // bytes are then served as opaque data.
  answer.content_type = is_valid_media_type(mime_type) ? mime_type : std::string(kOctetStream);
  answer.headers = {
      {"Content-Disposition",
       content_disposition(inline_image ? "inline" : "attachment", filename)},
      {"Cache-Control", "private, max-age=3600"},
      {"ETag", etag},
      // The declared type is the client's claim; browsers must not second-guess it into HTML.
      {"X-Content-Type-Options", "nosniff"},
  };
  return answer;
}

}  // namespace

http::Answer answer_attachment_download(AppState& state, const DownloadRequest& request) {
  const auto id = net::parse_u64(request.id_text);
  if (!id) return status_only(400);

  Caller caller;
  try {
    caller = settle_download_caller(state, request);
  } catch (const RpcError& e) {
    return server_error(*id, "identity resolution failed", e.text());
  } catch (const std::exception& e) {
    return server_error(*id, "identity resolution failed", e.what());
  }

  if (const auto retry_after_ms = spend_read_token(state, caller, request)) {
    http::Answer answer = status_only(429);
    answer.headers.emplace_back("Retry-After",
                                std::to_string(retry_after_seconds(*retry_after_ms)));
    return answer;
  }

  auto record = readable_record(state, caller, *id);
  if (auto* refused = std::get_if<http::Answer>(&record)) return std::move(*refused);
  return file_answer(state, request, *id, std::get<json>(record));
}

}  // namespace orvo
