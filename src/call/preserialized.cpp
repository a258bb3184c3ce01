/*
 * Carries finished JSON text inside a json value as binary data, with a subtype as the mark that
 * tells it apart from ordinary results.
 */
#include "call/preserialized.hpp"

#include <nlohmann/json.hpp>

namespace orvo {

namespace {

constexpr std::uint64_t kSubtype = 0x4a534f4e;  // "JSON"

}  // namespace

nlohmann::json preserialized(const std::string& text) {
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()),
                                kSubtype);
}

std::optional<std::string_view> preserialized_text(const nlohmann::json& result) {
  if (!result.is_binary()) return std::nullopt;
  const auto& bytes = result.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kSubtype) return std::nullopt;
  // The view points into `result`, so it must not outlive or survive a change to it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace orvo
