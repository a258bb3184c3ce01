#pragma once
// Downloading an attachment's bytes outside the RPC pipeline: the caller is settled as an RPC
// call's is, so that a browser behind the proxy or an overlay device downloads exactly what its
// RPC calls could read.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "blobs/blob_reader.hpp"
#include "call/rpc_error.hpp"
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

// The caller holds the current version already.
struct NotModified {
  std::string etag;
};

struct DownloadedFile {
  std::string mime_type;  // as stored (application/octet-stream when none is)
  std::string filename;   // as stored ("file" when none is)
  bool inline_image = false;
  std::string etag;
  std::string first;                 // the blob's first bytes
  std::unique_ptr<BlobReader> rest;  // the bytes after `first`, when there are more
};

using Download = std::variant<RpcError, NotModified, DownloadedFile>;

// Refusals: Validation for an {id} that is not an unsigned 64-bit number; the caller settled
// like an RPC call's, minus what only RPC has: an overlay peer bound to a device (TCP), else in
// proxy mode the proxy's X-Orvo-User (Unix socket), else in development mode a decimal user id
// in X-Orvo-User on either listener. Each download that gets past its {id} and caller spends a
// token of the caller's read budget (the TCP peer's without a user), RateLimited once that is
// spent; then the access rule (Unauthenticated, PermissionDenied, NotFound), NotFound for a
// missing row or blob, and Internal (logged) when identity or the database fail. NotModified
// when If-None-Match names the ETag: the blob is not read. A file holds at most `part_size`
// bytes in `first`. Blocks on the database and the file system: run it off the I/O threads.
Download download_attachment(AppState& state, const DownloadRequest& request,
                             std::size_t part_size);

}  // namespace orvo
