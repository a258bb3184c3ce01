#pragma once
// GET /api/attachment/{id}: an attachment's bytes over plain HTTP, for browsers and other
// clients that cannot decode a JSON-RPC answer. Answers carry status codes only, never a
// JSON error body.

#include <string>
#include <string_view>

#include "handlers/attachment_download.hpp"
#include "http/routes.hpp"

namespace orvo {

struct AppState;

// download_attachment's outcome as an answer: its refusals as 400, 401, 403, 404, 429 with
// Retry-After in seconds, or 500; 304 with the ETag; a 200 holding the blob's first kBodyChunk
// bytes, and the rest of a larger blob to be read in parts. Blocks on the database and the
// file system: run it off the I/O threads.
http::Answer answer_attachment_download(AppState& state, const DownloadRequest& request);

// Header building blocks, exposed for tests.

// RFC 9110 media type: type "/" subtype, then parameters (token "=" token or quoted-string),
// with optional blanks around each ";". Only ASCII is accepted.
bool is_valid_media_type(std::string_view text);

// `disposition` followed by an ASCII `filename` fallback (control characters, '"', '\' and
// every non-ASCII character become "_") and the exact name as RFC 8187 `filename*`.
std::string content_disposition(std::string_view disposition, std::string_view filename);

}  // namespace orvo
