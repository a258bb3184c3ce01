#pragma once
// A writer of the Prometheus text exposition format, version 0.0.4: families with their HELP
// and TYPE lines, samples with escaped label values, histograms as cumulative buckets ending
// in +Inf with _sum and _count. It only builds text; what goes in is the caller's.
//
//   ExpositionWriter out;
//   out.family("orvo_up", MetricType::Gauge, "Whether the server answers.");
//   out.sample("orvo_up", {}, 1);
//   std::string page = out.take();

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "metrics/histogram.hpp"

namespace orvo::metrics {

// The media type of what ExpositionWriter writes.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

struct Label {
  std::string_view name;   // a valid label name; not checked
  std::string_view value;  // any UTF-8 text; escaped on output
};

class ExpositionWriter {
 public:
  // Starts a family. Its samples must follow before the next family starts (the format wants
  // a family's lines together). `name` is not checked; `help` is escaped.
  void family(std::string_view name, MetricType type, std::string_view help);

  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);

  // One histogram series of the family `name`: name_bucket for every bound (its `le` is the
  // bound divided by `divisor`) and for +Inf, then name_sum (the sum divided by `divisor`) and
  // name_count. A divisor of 1e6 exposes microseconds as seconds; dividing, rather than
  // multiplying by 1e-6, keeps bounds such as 0.0005 exact.
  void histogram(std::string_view name, std::initializer_list<Label> labels,
                 const HistogramSnapshot& snapshot, double divisor);

  std::string take() { return std::move(text_); }

 private:
  void series(std::string_view name, std::string_view suffix, std::initializer_list<Label> labels,
              const Label* extra, std::string_view value);

  std::string text_;
};

// Backslash, double quote and line feed escaped as \\, \" and \n.
std::string escape_label_value(std::string_view value);
// Backslash and line feed escaped as \\ and \n (a HELP text may hold double quotes).
std::string escape_help(std::string_view help);
// The shortest text that reads back as the same double; NaN, +Inf and -Inf as the format
// spells them.
std::string format_value(double value);

}  // namespace orvo::metrics
