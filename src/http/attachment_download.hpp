#pragma once
// GET /api/attachment/{id}: an attachment's bytes over plain HTTP, for browsers and other
// clients that cannot decode a JSON-RPC answer. Answers carry status codes only, never a
// JSON error body.

#include <optional>
#include <string>
#include <string_view>

#include "http/routes.hpp"
#include "net/address.hpp"

namespace orvo {

struct AppState;

struct DownloadRequest {
  std::string_view id_text;                  // the {id} path segment as received
  std::optional<std::string> user;           // first X-Orvo-User value, raw
  std::optional<std::string> if_none_match;  // first If-None-Match value, raw
  bool via_unix_socket = true;
  std::optional<net::SocketAddress> peer;  // TCP connections only
};

// The caller is settled like an RPC call's, minus what only RPC has: an overlay peer bound to a
// device (TCP), else in proxy mode the proxy's X-Orvo-User (Unix socket), else in development
// mode a decimal user id in X-Orvo-User on either listener. Each download that gets past its
// {id} and caller spends a token of the caller's read budget (the TCP peer's without a user);
// once that is spent it is refused with 429 and Retry-After, in seconds. Statuses: 400 for an
// {id} that is not an unsigned 64-bit number, 401 without a caller in proxy mode, 403 / 404
// from the access rule, 404 for a missing row or blob, 304 when If-None-Match names the ETag
// (the blob is not read), 500 for database failures. A 200 holds the blob's first kBodyChunk
// bytes, and the rest of a larger blob to be read in parts. Blocks on the database and the file
// system: run it off the I/O threads.
http::Answer answer_attachment_download(AppState& state, const DownloadRequest& request);

// Header building blocks, exposed for tests.

// RFC 9110 media type: type "/" subtype, then parameters (token "=" token or quoted-string),
// with optional blanks around each ";". Only ASCII is accepted.
bool is_valid_media_type(std::string_view text);

// `disposition` followed by an ASCII `filename` fallback (control characters, '"', '\' and
// every non-ASCII character become "_") and the exact name as RFC 8187 `filename*`.
std::string content_disposition(std::string_view disposition, std::string_view filename);

}  // namespace orvo
