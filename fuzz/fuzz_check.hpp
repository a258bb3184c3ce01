#pragma once
// A property check that stays on in release builds. A broken property prints what broke and
// aborts, which libFuzzer reports as a crash and saves with the input that caused it.

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(condition) \
  ((condition) ? void() : ::orvo::fuzz::property_failed(#condition, __FILE__, __LINE__))

namespace orvo::fuzz {

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace orvo::fuzz
