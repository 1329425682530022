#include "backend/link_timings.hpp"

#include <mutex>

namespace kiv::backend {

namespace {
std::mutex g_mutex;
LinkTimings g_timings;
}  // namespace

LinkTimings link_timings() {
  std::lock_guard lk(g_mutex);
  return g_timings;
}

void set_link_timings(const LinkTimings& t) {
  std::lock_guard lk(g_mutex);
  g_timings = t;
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace kiv::backend
