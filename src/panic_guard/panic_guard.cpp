/*
 * Runs a callable and turns whatever it throws into an error log line and a false result; a normal
 * return gives true and logs nothing.
 */
#include "panic_guard/panic_guard.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"

namespace orvo {

bool run_logged_panic(std::string_view task, const std::function<void()>& work) {
  std::string message;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    // Copied, because the exception is gone by the time the line is logged below.
    message = e.what();
  } catch (...) {
    message = "<non-string panic payload>";
  }
  ORVO_LOG(log::Level::Error, "orvo_roduzoriri_server::panic_guard",
           "background task tick panicked — loop continues, this tick discarded",
           log::Field("task", task), log::Field("panic_message", message));
  return false;
}

}  // namespace orvo
