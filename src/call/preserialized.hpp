#pragma once
// A handler result that is already JSON text, written into the response as it stands: for
// handlers that pass stored records through without decoding and encoding them again. It
// travels as a binary value, which no handler returns otherwise, under a subtype of its own.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo {

// `text` must be one valid JSON value.
nlohmann::json preserialized(const std::string& text);

// The text of a result made by `preserialized`; nullopt for any other result.
std::optional<std::string_view> preserialized_text(const nlohmann::json& result);

}  // namespace orvo
