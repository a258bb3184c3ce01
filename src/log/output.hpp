#pragma once
// How lines are written to standard output: text or JSON, with colour only on a terminal, and
// with journald's priority prefix when standard output is the journal's stream.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvo::log {

enum class LineFormat { Text, Json };

struct Output {
  LineFormat format = LineFormat::Text;
  bool colour = false;
  bool priority_prefix = false;
};

struct StreamId {
  dev_t device;
  ino_t inode;
};

// What the choice depends on; nullopt for an unset variable.
struct OutputEnvironment {
  std::optional<std::string_view> format;          // ORVO_LOG_FORMAT: "text" (default) or "json"
  std::optional<std::string_view> no_colour;       // NO_COLOR: any non-empty value
  std::optional<std::string_view> journal_stream;  // JOURNAL_STREAM: "<device>:<inode>"
  bool stdout_is_terminal = false;
  std::optional<StreamId> stdout_id;
};

struct OutputChoice {
  Output output;
  // An ORVO_LOG_FORMAT that is neither format; text is used instead.
  std::optional<std::string> rejected_format;
};

OutputChoice choose_output(const OutputEnvironment& environment);

// Reads the variables and asks what standard output is.
OutputEnvironment read_output_environment();

// Whether JOURNAL_STREAM names `fd`, for text written to it without the logger.
bool is_journal_stream(int fd);

}  // namespace orvo::log
