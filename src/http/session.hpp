#pragma once
// Serving HTTP/1.1 on one accepted connection (internal to the network layer).

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "net/address.hpp"

namespace orvo::http {

struct Router;

// Requests of one connection are served one after another until the peer closes or an error
// ends the connection; errors are logged, never thrown. Once a stop has begun, a request is
// answered 503 and every answer ends its connection.
boost::asio::awaitable<void> serve_unix_connection(
    boost::asio::local::stream_protocol::socket socket, std::shared_ptr<const Router> router);
// metrics.sock: only the routes of match_metrics_route.
boost::asio::awaitable<void> serve_metrics_connection(
    boost::asio::local::stream_protocol::socket socket, std::shared_ptr<const Router> router);
boost::asio::awaitable<void> serve_tcp_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<const Router> router,
                                                  net::SocketAddress peer);

}  // namespace orvo::http
