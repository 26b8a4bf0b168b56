#include "account/time.h"

#include <limits>

namespace account::time {

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  // Whole seconds × 1000 plus the milliseconds of the current second, rounded down.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  using Limit = std::numeric_limits<std::int64_t>;
  if (seconds.count() > (Limit::max() - millis.count()) / 1000) return Limit::max();
  return seconds.count() * 1000 + millis.count();
}

}  // namespace account::time
