/*
 * Gives access to the OpenRPC text built into the binary, and parses such text without throwing on
 * bad syntax.
 */
#include "pipeline/discovery.hpp"

#include <nlohmann/json.hpp>

namespace orvo {

namespace embedded {
std::string_view openrpc_text();  // generated from src/openrpc.json
}

std::string_view embedded_openrpc_text() {
  return embedded::openrpc_text();
}

nlohmann::json parse_discovery_document(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value.
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return nlohmann::json::object();
  return document;
}

}  // namespace orvo
