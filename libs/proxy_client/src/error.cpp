/*
 * Composes the display text of the client's exception once, at construction: the message is first
 * cleaned to valid UTF-8, then joined to a prefix chosen by kind and, for errors sent by the
 * server, to the code and any data.
 */
#include "orvo_proxy/error.hpp"

#include <utility>

#include "utf8.hpp"

namespace orvo::proxy {

namespace {

const char* prefix(OpenRpcError::Kind kind) {
  using Kind = OpenRpcError::Kind;
  switch (kind) {
    case Kind::Connection:
      return "Connection error: ";
    case Kind::Serialization:
      return "Serialization error: ";
    case Kind::Deserialization:
      return "Deserialization error: ";
    case Kind::Transport:
      return "Transport error: ";
    case Kind::RpcError:
      return "RPC error ";
    case Kind::Timeout:
      return "Timeout: ";
    case Kind::InvalidResponse:
      return "Invalid response: ";
  }
  return "";
}

}  // namespace

// Payloads can hold parser messages and bytes echoed by the peer; cleaning them here keeps
// what() safe to put into JSON for every caller.
OpenRpcError::OpenRpcError(Kind kind, std::string text)
    : kind_(kind), text_(detail::utf8_lossy(text)) {
  // An RpcError built without a code reads as code 0, for example "RPC error 0: text".
  display_ =
      kind_ == Kind::RpcError ? prefix(kind_) + std::string("0: ") + text_ : prefix(kind_) + text_;
}

OpenRpcError::OpenRpcError(std::int64_t code, std::string message,
                           std::optional<nlohmann::json> data)
    : kind_(Kind::RpcError), text_(detail::utf8_lossy(message)), code_(code) {
  // A JSON null counts as no data, so neither the stored field nor the text mentions it.
  if (data && !data->is_null()) data_ = std::move(data);
  display_ = prefix(kind_) + std::to_string(code_) + ": " + text_;
  if (data_) {
    display_ +=
        " (data: " + data_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  }
}

}  // namespace orvo::proxy
