// The download route's HTTP side: the outcome of download_attachment as status codes and
// headers; only status codes come back for a refusal, because the answer is a file, not JSON.

#include "http/attachment_download.hpp"

#include <fmt/format.h>

namespace orvo {

namespace {

using nlohmann::json;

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

// The one mapping of a refusal to its status.
unsigned status_of(const RpcError& error) {
  switch (error.kind()) {
    case RpcError::Kind::Validation:
      return 400;
    case RpcError::Kind::Unauthenticated:
      return 401;
    case RpcError::Kind::PermissionDenied:
      return 403;
    case RpcError::Kind::NotFound:
      return 404;
    case RpcError::Kind::RateLimited:
      return 429;
    default:
      return 500;
  }
}

// Retry-After counts whole seconds; rounding down would ask for a retry that is refused again.
std::uint64_t retry_after_seconds(std::uint64_t retry_after_ms) {
  return retry_after_ms / 1000 + (retry_after_ms % 1000 != 0 ? 1 : 0);
}

http::Answer refusal_answer(const RpcError& error) {
  http::Answer answer = status_only(status_of(error));
  if (error.kind() == RpcError::Kind::RateLimited) {
    answer.headers.emplace_back("Retry-After",
                                std::to_string(retry_after_seconds(error.retry_after_ms())));
  }
  return answer;
}

http::Answer not_modified_answer(const NotModified& not_modified) {
  http::Answer answer = status_only(304);
  answer.headers.emplace_back("ETag", not_modified.etag);
  return answer;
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

http::Answer file_answer(DownloadedFile file) {
  http::Answer answer{200, {}, std::move(file.first), {}, {}};
  answer.rest = std::move(file.rest);
  // A stored type that is not a media type could break the header or smuggle one in; the
  // bytes are then served as opaque data.
  answer.content_type =
      is_valid_media_type(file.mime_type) ? file.mime_type : std::string(kOctetStream);
  answer.headers = {
      {"Content-Disposition",
       content_disposition(file.inline_image ? "inline" : "attachment", file.filename)},
      {"Cache-Control", "private, max-age=3600"},
      {"ETag", std::move(file.etag)},
      // The declared type is the client's claim; browsers must not second-guess it into HTML.
      {"X-Content-Type-Options", "nosniff"},
  };
  return answer;
}

}  // namespace

http::Answer answer_attachment_download(AppState& state, const DownloadRequest& request) {
  auto download = download_attachment(state, request, http::kBodyChunk);
  if (auto* refusal = std::get_if<RpcError>(&download)) return refusal_answer(*refusal);
  if (auto* not_modified = std::get_if<NotModified>(&download)) {
    return not_modified_answer(*not_modified);
  }
  return file_answer(std::move(std::get<DownloadedFile>(download)));
}

}  // namespace orvo
