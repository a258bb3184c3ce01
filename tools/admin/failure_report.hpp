#pragma once
// How orvo_admin reports a failure that stops a command, in whichever process it happens.

#include <exception>

namespace orvo::admin {

// "Error: " and the message of `e` with every cause nested in it, on standard error.
void report_failure(const std::exception& e);

}  // namespace orvo::admin
