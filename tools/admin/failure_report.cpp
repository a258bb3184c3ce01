/*
 * Flattens an exception's chain of causes into text and prints it to stderr.
 */
#include "failure_report.hpp"

#include <cstdio>

#include "util/error_chain.hpp"

namespace orvo::admin {

void report_failure(const std::exception& e) {
  std::fprintf(stderr, "Error: %s\n", join_chain(error_chain(e)).c_str());
}

}  // namespace orvo::admin
