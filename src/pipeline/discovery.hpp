#pragma once
// The OpenRPC discovery document, embedded in the binary at build time.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo {

std::string_view embedded_openrpc_text();

// The parsed document, or an empty object when `text` does not parse.
nlohmann::json parse_discovery_document(std::string_view text);

}  // namespace orvo
