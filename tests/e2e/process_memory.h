// This process's memory as /proc/self/status tells it, for tests that measure what the web
// view's traffic costs the program.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace e2e {

struct Memory {
  std::size_t resident = 0;  // bytes in RAM
  std::size_t peak = 0;      // the most bytes in RAM since the start or reset_peak()
  std::size_t mapped = 0;    // bytes of address space
};

inline Memory memory_now() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string name;
  std::size_t kib = 0;
  while (status >> name) {
    if (name == "VmRSS:" && status >> kib) m.resident = kib * 1024;
    if (name == "VmHWM:" && status >> kib) m.peak = kib * 1024;
    if (name == "VmSize:" && status >> kib) m.mapped = kib * 1024;
  }
  return m;
}

// Starts the peak over from the memory in RAM now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace e2e
