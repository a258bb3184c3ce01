#pragma once
// The guard around one tick of a background loop: a tick that throws is logged and discarded,
// and the loop goes on.

#include <functional>
#include <optional>
#include <string_view>

namespace orvo {

// Runs `work`; when it throws, logs "background task tick panicked — loop continues, this tick
// discarded" with the task name and the message, and returns false.
bool run_logged_panic(std::string_view task, const std::function<void()>& work);

}  // namespace orvo
