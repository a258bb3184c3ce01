#include "orvo_proxy/transport.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace orvo::proxy {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Kind = OpenRpcError::Kind;
using Socket = net::local::stream_protocol::socket;

// A users.list answer is a few hundred bytes per user; the cap only stops a runaway peer from
// filling memory.
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

// Everything one call owns. The io_context is private to the call, so the exchange runs on
// the calling thread and cannot take time from anybody's I/O threads.
struct CallState {
  net::io_context io{1};
  Socket socket{io};
  net::steady_timer watchdog{io};
  bool timed_out = false;
  bool finished = false;
};

[[noreturn]] void throw_timeout() {
  throw OpenRpcError(Kind::Timeout, std::string(kTimeoutText));
}

auto with(error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Once connected, an I/O failure means the peer went away or spoke nonsense; operators see it
// on standard error as well as in the error the caller gets. A failure we caused ourselves by
// closing the socket at the deadline is not news.
[[noreturn]] void connection_failed(const CallState& state, const error_code& ec,
                                    std::string what) {
  if (!state.timed_out) {
    std::cerr << "OpenRPC transport: connection error: " << ec.message() << std::endl;
  }
  throw OpenRpcError(Kind::Transport, std::move(what) + ec.message());
}

net::awaitable<void> open_connection(CallState& state, const std::string& path) {
  error_code ec;
  std::optional<net::local::stream_protocol::endpoint> endpoint;
  try {
    endpoint.emplace(path);  // throws for a path longer than sockaddr_un allows
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (endpoint) co_await state.socket.async_connect(*endpoint, with(ec));
  if (ec)
    throw OpenRpcError(Kind::Connection, "Failed to connect to " + path + ": " + ec.message());
}

net::awaitable<void> probe(CallState& state, const std::string& path) {
  co_await open_connection(state, path);
  error_code ignored;
  state.socket.close(ignored);
}

net::awaitable<void> exchange(CallState& state, const std::string& path,
                              const http::request<http::string_body>& request,
                              http::response<http::string_body>& response) {
  co_await open_connection(state, path);

  error_code ec;
  co_await http::async_write(state.socket, request, with(ec));
  if (ec) connection_failed(state, ec, "HTTP error: ");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await http::async_read_header(state.socket, buffer, parser, with(ec));
  if (ec) connection_failed(state, ec, "HTTP error: ");
  co_await http::async_read(state.socket, buffer, parser, with(ec));
  if (ec) connection_failed(state, ec, "Failed to read response body: ");

  response = parser.release();
  error_code ignored;
  state.socket.close(ignored);
}

// Runs `task` to completion on the call's own io_context, unless the deadline comes first: then
// the watchdog closes the socket, which aborts whatever read, write or connect is pending, and
// the call ends with Timeout without waiting for the peer.
void run_until(CallState& state, Deadline deadline, net::awaitable<void> task) {
  if (std::chrono::steady_clock::now() >= deadline) throw_timeout();
  state.watchdog.expires_at(deadline);
  state.watchdog.async_wait([&state](const error_code& ec) {
    if (ec || state.finished) return;
    state.timed_out = true;
    error_code ignored;
    state.socket.close(ignored);
  });

  std::exception_ptr failure;
  net::co_spawn(state.io, std::move(task), [&state, &failure](std::exception_ptr e) {
    state.finished = true;
    failure = std::move(e);
    state.watchdog.cancel();
  });
  state.io.run();

  // An exchange that completed wins even if the deadline passed while its last handler was
  // queued; a failure after the watchdog fired is the watchdog's doing.
  if (!failure) return;
  if (state.timed_out) throw_timeout();
  std::rethrow_exception(failure);
}

// The canonical phrase for a known status, so the text does not depend on what the peer wrote
// after the code; the peer's own phrase for codes HTTP does not define.
std::string reason_for(unsigned status, std::string_view sent) {
  const auto canonical = http::obsolete_reason(http::int_to_status(status));
  if (canonical != "<unknown-status>") return std::string(canonical);
  return std::string(sent);
}

}  // namespace

OpenRpcTransport::OpenRpcTransport(std::string socket_path, std::string request_path)
    : socket_path_(std::move(socket_path)), request_path_(std::move(request_path)) {}

OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      request_path_(std::move(other.request_path_)),
      next_id_(other.next_id_.load()) {}

OpenRpcTransport& OpenRpcTransport::operator=(OpenRpcTransport&& other) noexcept {
  socket_path_ = std::move(other.socket_path_);
  request_path_ = std::move(other.request_path_);
  next_id_.store(other.next_id_.load());
  return *this;
}

nlohmann::json OpenRpcTransport::call(std::string_view method, const nlohmann::json& params,
                                      Deadline deadline) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string body;
  try {
    // The proxy sees the members in this order; ordered_json keeps it.
    nlohmann::ordered_json request;
    request["jsonrpc"] = "2.0";
    request["method"] = std::string(method);
    request["params"] = params;
    request["id"] = id;
    body = request.dump();
  } catch (const nlohmann::json::exception& e) {
    throw OpenRpcError(Kind::Serialization, e.what());
  }

  http::request<http::string_body> request;
  try {
    request.method(http::verb::post);
    request.target(request_path_);
    request.version(11);
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
  } catch (const std::exception& e) {
    throw OpenRpcError(Kind::Transport, std::string("Failed to build request: ") + e.what());
  }

  CallState state;
  http::response<http::string_body> response;
  run_until(state, deadline, exchange(state, socket_path_, request, response));
  const unsigned status = response.result_int();
  return parse_rpc_response(status, reason_for(status, response.reason()), response.body(),
                            request_path_);
}

void probe_unix_socket(const std::string& path, Deadline deadline) {
  CallState state;
  run_until(state, deadline, probe(state, path));
}

}  // namespace orvo::proxy
