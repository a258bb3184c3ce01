/*
 * Parses directive text into a default level, a list of per-target levels and the highest level of
 * them all, then answers for each event whether it passes. Parsing sorts the targets once, so that
 * the check can stop at the first one that matches.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvo::log {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The "::" test keeps matches on whole segments: directive "db" covers "db" and "db::pool" but not
// "dbx".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool any_valid = false;
  std::optional<Level> default_level;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    // Without a comma left, the rest becomes empty, which ends the loop.
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level(item)) {
        // A later bare level replaces an earlier one: "info,warn" gives warn.
        default_level = *level;
        any_valid = true;
      } else {
        filter.rejected_.emplace_back(item);
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    // Only the first '=' splits, so "a=b=info" asks for a level named "b=info" and is rejected.
    const auto level = parse_level(trim(item.substr(equals + 1)));
    if (target.empty() || !level) {
      filter.rejected_.emplace_back(item);
      continue;
    }
    filter.targets_.emplace_back(std::string(target), *level);
    any_valid = true;
  }
  if (!any_valid) return filter;
  // Targets alone leave the default at errors: "db=debug" gives debug for db and error elsewhere.
  filter.default_level_ = default_level.value_or(Level::Error);
  // Being stable, the sort keeps equal targets in their given order, so the first of
  // "db=info,db=trace" wins, unlike with bare levels.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  filter.max_level_ = filter.default_level_;
  for (const auto& [target, level] : filter.targets_) {
    filter.max_level_ = std::max(filter.max_level_, level);
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // Levels grow with verbosity, so anything above the maximum is refused without a walk through
  // the targets. An event of level Off is never written.
  if (level > max_level_ || level == Level::Off) return false;
  for (const auto& [directive, directive_level] : targets_) {
    // The longest match decides alone, even when it is stricter than the default: "info,db=off"
    // silences db.
    if (target_matches(directive, target)) return level <= directive_level;
  }
  return level <= default_level_;
}

}  // namespace orvo::log
