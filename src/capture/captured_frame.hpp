#pragma once
// One captured picture of a monitor as 32-bit BGRx pixels, what a grab can report instead, and the pure pixel
// helpers of capture (sizes, painting the cursor in).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kiv::capture {

// The pipeline's wait limit for an unchanged screen, in milliseconds.
inline constexpr std::uint32_t kCaptureUnchangedWait = 33;

// Pixel bytes of one capture. Written only while the capture is being made; shared read-only afterwards.
class FrameBytes {
 public:
  // Takes a malloc'ed block (an X reply) and the part of it that holds the pixels.
  FrameBytes(void* block, std::uint8_t* data, std::size_t size) : block_(block), data_(data), size_(size) {}
  explicit FrameBytes(std::vector<std::uint8_t> bytes);
  // Bytes lent by a buffer pool; `release` hands them back when the frame is gone.
  FrameBytes(std::uint8_t* data, std::size_t size, std::function<void()> release)
      : data_(data), size_(size), release_(std::move(release)) {}
  ~FrameBytes();
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* block_ = nullptr;
  std::vector<std::uint8_t> own_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::function<void()> release_;
};

// One capture: BGRx bytes (byte 3 always 255), stride width x 4, exactly stride x height bytes.
struct CapturedFrame {
  std::shared_ptr<const FrameBytes> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::span<const std::uint8_t> data() const {
    return bytes ? std::span<const std::uint8_t>(bytes->data(), bytes->size()) : std::span<const std::uint8_t>();
  }
};

struct GrabUnchanged {};
struct GrabLayoutChanged {};
using GrabOutcome = std::variant<CapturedFrame, GrabUnchanged, GrabLayoutChanged>;

// Bytes of a width x height BGRx image, or nullopt when it does not fit in memory sizes.
std::optional<std::size_t> bgrx_byte_count(std::uint64_t width, std::uint64_t height);

// Paints premultiplied ARGB cursor pixels (cw x ch, row-major) onto a BGRx frame with its top-left corner at
// (left, top) in frame coordinates, clipped to the frame. `pixels` must hold cw x ch entries.
void paint_cursor(std::uint8_t* frame, std::uint32_t width, std::uint32_t height, std::size_t stride, std::int64_t left,
                  std::int64_t top, const std::uint32_t* pixels, std::uint32_t cw, std::uint32_t ch);

}  // namespace kiv::capture
