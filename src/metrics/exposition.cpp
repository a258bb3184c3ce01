/*
 * Builds metric text by appending to one string, which the writer keeps until take() moves it out.
 * A caller announces a family first and then adds its samples; the sample overloads and the
 * histogram method turn numbers into text and hand them to series, where a sample line is put
 * together. Label values and help texts pass through escape on the way, while names go out as
 * given.
 */
#include "metrics/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace orvo::metrics {

namespace {

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

// Backslashes are escaped too, or a reader could not tell a literal backslash followed by n from
// an escaped line feed.
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  return escape(value, true);
}

std::string escape_help(std::string_view help) {
  return escape(help, false);
}

std::string format_value(double value) {
  // fmt would spell these in lower case, as nan and inf, so they are answered before it is
  // reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void ExpositionWriter::family(std::string_view name, MetricType type, std::string_view help) {
  text_ +=
      fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type_name(type));
}

void ExpositionWriter::series(std::string_view name, std::string_view suffix,
                              std::initializer_list<Label> labels, const Label* extra,
                              std::string_view value) {
  text_ += name;
  text_ += suffix;
  if (labels.size() > 0 || extra != nullptr) {
    // The opening brace doubles as the first separator: a label a=1 with an extra le=5 gives
    // {a="1",le="5"}. The test above keeps both braces out when there are no labels.
    char separator = '{';
    const auto add = [&](const Label& label) {
      text_ += separator;
      text_ += label.name;
      text_ += "=\"";
      text_ += escape_label_value(label.value);
      text_ += '"';
      separator = ',';
    };
    for (const Label& label : labels) add(label);
    if (extra != nullptr) add(*extra);
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              double value) {
  series(name, {}, labels, nullptr, format_value(value));
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::uint64_t value) {
  // Formatted as an integer because a detour through double would turn 9007199254740993 into
  // 9007199254740992.
  series(name, {}, labels, nullptr, fmt::format("{}", value));
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::int64_t value) {
  series(name, {}, labels, nullptr, fmt::format("{}", value));
}

// `snapshot.cumulative` must hold one element more than `bounds`; that last one becomes the +Inf
// bucket and the count. Bounds 250000 and 500000 with cumulative 3, 5, 6 and divisor 1e6 give le
// 0.25, 0.5 and +Inf, then _count 6.
void ExpositionWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                                 const HistogramSnapshot& snapshot, double divisor) {
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    const std::string le = i < snapshot.bounds.size()
                               ? format_value(static_cast<double>(snapshot.bounds[i]) / divisor)
                               : "+Inf";
    // Label holds views, so `le` has to be a named string that lives until series returns.
    const Label bound{"le", le};
    series(name, "_bucket", labels, &bound, fmt::format("{}", snapshot.cumulative[i]));
  }
  series(name, "_sum", labels, nullptr, format_value(static_cast<double>(snapshot.sum) / divisor));
  series(name, "_count", labels, nullptr, fmt::format("{}", snapshot.count()));
}

}  // namespace orvo::metrics
