#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http/framing.hpp"
#include "http/router.hpp"
#include "http/routes.hpp"
#include "log/log.hpp"
#include "metrics/instruments.hpp"
#include "state/app_state.hpp"
#include "threads/work_pool.hpp"

namespace orvo::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

using asio::awaitable;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

std::optional<std::string> first_header(const bhttp::fields& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

// Hands what is left of a blob to a pool thread to be closed: closing the last descriptor of a
// deleted blob frees its blocks, which is file-system work.
// Not a coroutine: g++ 12 frees a coroutine's parameter twice when a lambda inside a co_await
// expression moves it away.
auto release_rest(threads::WorkPool& files, std::unique_ptr<BlobReader> rest) {
  return threads::run_on(files, metrics::WorkKind::File,
                         [rest = std::move(rest)]() mutable { rest.reset(); });
}

// Writes the body part by part, each read on a pool thread once the one before is written, so
// that a peer that stops reading holds up one part and no more.
template <typename Socket>
awaitable<beast::error_code> write_in_parts(Socket& socket,
                                            bhttp::response<bhttp::buffer_body>& response,
                                            std::string part, BlobReader& rest,
                                            threads::WorkPool& files) {
  bhttp::response_serializer<bhttp::buffer_body> serializer{response};
  for (;;) {
    response.body().data = part.data();
    response.body().size = part.size();
    response.body().more = rest.remaining() > 0;
    auto [ec, written] = co_await bhttp::async_write(socket, serializer, kNoThrow);
    if (ec != bhttp::error::need_buffer) co_return ec;
    std::string().swap(part);  // gives the written part back before the next is read
    try {
      part = co_await threads::run_on(files, metrics::WorkKind::File,
                                      [&rest] { return rest.read(kBodyChunk); });
    } catch (const std::exception& e) {
      // The status line is out: the answer can only be cut short.
      LOG_ERROR(std::string("answer body unreadable: ") + e.what());
      co_return std::make_error_code(std::errc::io_error);
    }
  }
}

// Writes the answer as a concrete message: a type-erased message_generator would cost an
// allocation and an indirection on every response.
template <typename Socket>
awaitable<beast::error_code> write_answer(Socket& socket, Answer answer, unsigned version,
                                          bool keep_alive, bool head, threads::WorkPool& files) {
  const auto status = static_cast<bhttp::status>(answer.status);
  const auto set_headers = [&](auto& response) {
    if (!answer.content_type.empty()) {
      response.set(bhttp::field::content_type, answer.content_type);
    }
    if (!answer.allow.empty()) response.set(bhttp::field::allow, answer.allow);
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.keep_alive(keep_alive);
    // A 304 may only repeat the length of the full answer, which is not known here.
    if (answer.status != 304) {
      response.content_length(answer.body.size() + (answer.rest ? answer.rest->remaining() : 0));
    }
  };
  beast::error_code ec;
  if (head) {
    bhttp::response<bhttp::empty_body> response{status, version};
    set_headers(response);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, response, kNoThrow);
  } else if (answer.rest) {
    bhttp::response<bhttp::buffer_body> response{status, version};
    set_headers(response);
    ec = co_await write_in_parts(socket, response, std::move(answer.body), *answer.rest, files);
  } else {
    bhttp::response<bhttp::string_body> response{status, version};
    set_headers(response);
    response.body() = std::move(answer.body);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, response, kNoThrow);
  }
  // A blob read to its end has closed itself; one cut short (or never sent) is still open.
  if (answer.rest && answer.rest->remaining() > 0) {
    co_await release_rest(files, std::move(answer.rest));
  }
  co_return ec;
}

// Answers with an empty body and ends the connection: what follows on it cannot be trusted to
// start a new request.
template <typename Socket>
awaitable<void> refuse(Socket& socket, bhttp::status status) {
  metrics::count_http_answer(static_cast<unsigned>(status));
  bhttp::response<bhttp::empty_body> response{status, 11};
  response.keep_alive(false);
  response.content_length(0);
  co_await bhttp::async_write(socket, response, kNoThrow);
  beast::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

// The headers that name the caller. Only the proxy sets them, in the header section, once: a
// second line may be the client's own, appended by a proxy that adds rather than replaces, and
// a trailer is the client's, sent after the proxy has looked.
constexpr std::array<std::string_view, 3> kIdentityHeaders{"X-Orvo-User", "X-Orvo-Context",
                                                           "X-Orvo-Claims"};

bool is_identity_header(std::string_view name) {
  return std::any_of(kIdentityHeaders.begin(), kIdentityHeaders.end(),
                     [&](std::string_view identity) { return beast::iequals(name, identity); });
}

bool repeats_identity_header(const bhttp::fields& fields) {
  return std::any_of(kIdentityHeaders.begin(), kIdentityHeaders.end(),
                     [&](std::string_view name) { return fields.count(name) > 1; });
}

// The parser adds a chunked body's trailer fields to the header's fields, each beside any
// header field of its name. The header section's own elements, in address order, tell them
// apart.
std::vector<const void*> field_elements(const bhttp::fields& fields) {
  std::vector<const void*> elements;
  for (const auto& field : fields) elements.push_back(&field);
  std::sort(elements.begin(), elements.end());
  return elements;
}

// Takes the trailer's fields out again, so that nothing a trailer says is read as a header;
// returns whether one of them named the caller.
bool drop_trailer(bhttp::fields& fields, const std::vector<const void*>& header_elements) {
  bool names_caller = false;
  for (auto it = fields.begin(); it != fields.end();) {
    if (std::binary_search(header_elements.begin(), header_elements.end(),
                           static_cast<const void*>(&*it))) {
      ++it;
      continue;
    }
    names_caller = names_caller || is_identity_header(it->name_string());
    it = fields.erase(it);
  }
  return names_caller;
}

std::optional<FramingRefusal> check_framing(const bhttp::request<bhttp::string_body>& request) {
  std::vector<std::string_view> transfer_encodings;
  const auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) transfer_encodings.emplace_back(it->value());
  return framing_refusal(transfer_encodings, request.count(bhttp::field::content_length) > 0,
                         request.version() < 11);
}

// A body that breaks its own framing (a chunk size that is not hexadecimal or does not fit in
// 64 bits) is answered; a peer that went away before the end of its body is not.
bool is_malformed_body(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message;
}

bool is_quiet_end(const beast::error_code& ec,
                  const bhttp::request_parser<bhttp::string_body>& parser) {
  if (ec == bhttp::error::end_of_stream) return true;
  // A peer that went away between requests is not an error of the connection.
  return (ec == asio::error::connection_reset || ec == asio::error::eof) && !parser.got_some();
}

template <typename Socket>
awaitable<void> serve(Socket socket, std::shared_ptr<const Router> router, RpcTransport transport,
                      metrics::Listener listener, std::string_view error_prefix) {
  const metrics::OpenConnection counted(listener);
  beast::flat_buffer buffer;
  const auto fail = [&](const beast::error_code& ec) {
    LOG_ERROR(std::string(error_prefix) + ec.message());
  };
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is applied once the whole header is known, so an oversized request can
    // still be routed and answered by its content type.
    parser.body_limit(boost::none);

    auto [ec, read] = co_await bhttp::async_read_header(socket, buffer, parser, kNoThrow);
    if (ec) {
      if (is_quiet_end(ec, parser)) co_return;
      fail(ec);
      if (parser.got_some()) co_await refuse(socket, bhttp::status::bad_request);
      co_return;
    }
    auto& request = parser.get();
    if (const auto refusal = check_framing(request)) {
      LOG_ERROR(std::string(error_prefix) + std::string(refusal->reason));
      co_await refuse(socket, static_cast<bhttp::status>(refusal->status));
      co_return;
    }
    if (repeats_identity_header(request)) {
      LOG_ERROR(std::string(error_prefix) + "identity header given more than once");
      co_await refuse(socket, bhttp::status::bad_request);
      co_return;
    }
    // Only a chunked body has a trailer.
    const auto header_elements =
        parser.chunked() ? field_elements(request) : std::vector<const void*>{};
    const auto declared = parser.content_length();
    bool too_large = declared && *declared > kMaxJsonBody;
    parser.body_limit(kMaxJsonBody);

    if (!too_large) {
      const auto expect = request[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, request.version()};
        auto [write_ec, written] = co_await bhttp::async_write(socket, proceed, kNoThrow);
        if (write_ec) co_return fail(write_ec);
      }
      std::tie(ec, read) = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        fail(ec);
        if (is_malformed_body(ec)) co_await refuse(socket, bhttp::status::bad_request);
        co_return;
      }
      if (parser.chunked() && drop_trailer(request, header_elements)) {
        LOG_ERROR(std::string(error_prefix) + "identity header in a trailer");
        co_await refuse(socket, bhttp::status::bad_request);
        co_return;
      }
    }

    const Request routed_request{
        request.method_string(),
        request.target(),
        request[bhttp::field::content_type],
        request.body(),
        too_large,
        {first_header(request, "X-Orvo-User"), first_header(request, "X-Orvo-Context"),
         first_header(request, "X-Orvo-Claims")},
        first_header(request, "If-None-Match")};
    Routed routed = co_await route(*router, routed_request, listener, transport);

    // After an oversized body the rest of it is still unread: the connection cannot go on.
    const bool keep_alive = request.keep_alive() && !too_large && !routed.ends_connection;
    const bool head = request.method() == bhttp::verb::head;
    metrics::count_http_answer(routed.answer.status);
    const auto write_ec = co_await write_answer(socket, std::move(routed.answer), request.version(),
                                                keep_alive, head, *router->state->files);
    if (write_ec) co_return fail(write_ec);
    if (!keep_alive) {
      beast::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

awaitable<void> serve_unix_connection(asio::local::stream_protocol::socket socket,
                                      std::shared_ptr<const Router> router) {
  return serve(std::move(socket), std::move(router), RpcTransport{true, std::nullopt},
               metrics::Listener::Unix, "HTTP connection error: ");
}

awaitable<void> serve_metrics_connection(asio::local::stream_protocol::socket socket,
                                         std::shared_ptr<const Router> router) {
  return serve(std::move(socket), std::move(router), RpcTransport{true, std::nullopt},
               metrics::Listener::Metrics, "HTTP metrics connection error: ");
}

awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const Router> router,
                                     net::SocketAddress peer) {
  return serve(std::move(socket), std::move(router), RpcTransport{false, peer},
               metrics::Listener::Tcp, "HTTP TCP connection error: ");
}

}  // namespace orvo::http
