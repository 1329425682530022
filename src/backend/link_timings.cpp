/*
 * Turns a millisecond limit into seconds, truncating: 1'999 ms gives 1.
 */
#include "backend/link_timings.hpp"

namespace kiv::backend {

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace kiv::backend
