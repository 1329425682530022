#pragma once
// One display of the desktop, as the status, the backend payloads and the host session carry it.
#include <cstdint>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace kiv::capture {

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  float dpi_scale = 1.0f;
  bool is_primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

// The record's own form: keys in declaration order ("dpiScale" as 1.0, or null when not finite).
json::OJson to_json(const MonitorInfo& m);
// The form of the backend payloads, assembled key by key: keys in ascending byte order.
json::Json to_sorted_json(const MonitorInfo& m);
// All nine keys required, unknown keys ignored.
Result<MonitorInfo> monitor_from_json(const json::Json& v);

json::OJson to_json(const std::vector<MonitorInfo>& list);
json::Json to_sorted_json(const std::vector<MonitorInfo>& list);

// The one display reported when the desktop's own list cannot be read (no X11 display to open).
MonitorInfo default_display();

// Copies each entry field by field.
std::vector<MonitorInfo> clone_monitors(const std::vector<MonitorInfo>& list);

// A monitor list shared by the handlers of one session; the lock is held only for a copy.
class MonitorList {
 public:
  MonitorList() = default;
  explicit MonitorList(std::vector<MonitorInfo> list) : list_(std::move(list)) {}
  std::vector<MonitorInfo> get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void replace(std::vector<MonitorInfo> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MonitorInfo> list_;
};

}  // namespace kiv::capture
