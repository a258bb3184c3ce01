#pragma once
// Catching the proxy client's errors in tests.

#include <optional>

#include <gtest/gtest.h>

#include "orvo_proxy/error.hpp"

namespace orvo::test {

// Runs `body` and returns the OpenRpcError it throws (fails the test when it throws none).
template <typename F>
std::optional<proxy::OpenRpcError> error_of(F&& body) {
  try {
    body();
  } catch (const proxy::OpenRpcError& e) {
    return e;
  }
  ADD_FAILURE() << "no OpenRpcError thrown";
  return std::nullopt;
}

}  // namespace orvo::test
