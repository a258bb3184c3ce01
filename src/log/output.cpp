/*
 * Decides how log lines look from the environment and from what standard output is.
 * `read_output_environment` gathers the facts and `choose_output` turns them into settings without
 * asking the system, so the choice depends on its argument alone. The journal test compares device
 * and inode numbers, and `is_journal_stream` applies it to another descriptor.
 */
#include "log/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace orvo::log {

namespace {

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" stops early and is refused, as are an empty text and
  // a number too large for the type.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// systemd sets JOURNAL_STREAM for the service's own standard output and error; a child whose
// output goes elsewhere inherits it, so it counts only when it names the stream we write to.
bool names_stream(std::string_view journal_stream, const StreamId& stream) {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = parse_decimal<dev_t>(journal_stream.substr(0, colon));
  const auto inode = parse_decimal<ino_t>(journal_stream.substr(colon + 1));
  // For a stream with device 8 and inode 123, "8:123" matches, while "8:124" and "8" do not.
  return device && inode && *device == stream.device && *inode == stream.inode;
}

std::optional<StreamId> stream_id(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return StreamId{status.st_dev, status.st_ino};
}

// The view points into the environment itself, so it holds only while the variable is not changed.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

OutputChoice choose_output(const OutputEnvironment& environment) {
  OutputChoice choice;
  Output& output = choice.output;
  // An empty variable counts as unset: text, with nothing rejected.
  const std::string_view format = environment.format.value_or("");
  if (format == "json") {
    output.format = LineFormat::Json;
  } else if (!format.empty() && format != "text") {
    // Copied into a string, so the warning does not depend on the environment's memory.
    choice.rejected_format = std::string(format);
  }
  const bool colour_refused = environment.no_colour && !environment.no_colour->empty();
  // Needs the format settled above, since JSON lines are never coloured, even on a terminal.
  output.colour =
      output.format == LineFormat::Text && environment.stdout_is_terminal && !colour_refused;
  // Independent of the format: JSON lines get the prefix as well.
  output.priority_prefix = environment.journal_stream && environment.stdout_id &&
                           names_stream(*environment.journal_stream, *environment.stdout_id);
  return choice;
}

OutputEnvironment read_output_environment() {
  OutputEnvironment environment;
  environment.format = variable("ORVO_LOG_FORMAT");
  environment.no_colour = variable("NO_COLOR");
  environment.journal_stream = variable("JOURNAL_STREAM");
  environment.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  environment.stdout_id = stream_id(STDOUT_FILENO);
  return environment;
}

bool is_journal_stream(int fd) {
  const auto journal_stream = variable("JOURNAL_STREAM");
  const auto id = stream_id(fd);
  return journal_stream && id && names_stream(*journal_stream, *id);
}

}  // namespace orvo::log
