#pragma once
// Times and time limits are seconds, as fractional numbers.

#include <chrono>

namespace util {

// Seconds on a steady clock; only differences mean anything.
double now();

void sleep(double seconds);

inline std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace util
