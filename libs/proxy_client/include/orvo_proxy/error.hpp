#pragma once
// The one error type of the proxy client. Every failure of a call, from a refused connection
// to a malformed answer, arrives as an OpenRpcError whose what() is the text callers log or
// report.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvo::proxy {

class OpenRpcError : public std::exception {
 public:
  enum class Kind {
    Connection,       // "Connection error: {text}"
    Serialization,    // "Serialization error: {text}"
    Deserialization,  // "Deserialization error: {text}"
    Transport,        // "Transport error: {text}"
    RpcError,         // "RPC error {code}: {message}" + " (data: {data})" when data is present
    Timeout,          // "Timeout: {text}"
    InvalidResponse,  // "Invalid response: {text}"
  };

  // Any kind but RpcError (which is built with the constructor below).
  OpenRpcError(Kind kind, std::string text);
  // The proxy answered with a JSON-RPC error object. A null `data` counts as absent.
  OpenRpcError(std::int64_t code, std::string message, std::optional<nlohmann::json> data);

  Kind kind() const noexcept { return kind_; }
  // The payload of the text kinds; for RpcError the same as message().
  const std::string& text() const noexcept { return text_; }
  // Meaningful for Kind::RpcError only (0, "" and nullopt otherwise).
  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return text_; }
  const std::optional<nlohmann::json>& data() const noexcept { return data_; }

  // The display text; always valid UTF-8, so it can go into JSON and logs as it is.
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  std::optional<nlohmann::json> data_;
  std::string display_;
};

}  // namespace orvo::proxy
