#pragma once
// The program's side of the frame ring: a sealed memfd of a few fixed slots that the web-process extension
// maps read-only. A large frame reply is copied into a free slot by the thread that produced it; the page
// gives the slot back once the extension has copied it out. No GTK or WebKit type here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace kiv::shell {

class FrameRing {
 public:
  // A ring of `count` slots of `slot_size` bytes, sealed against shrinking, growing and any later writable
  // mapping but ours.
  static Result<std::shared_ptr<FrameRing>> create(std::uint32_t count, std::size_t slot_size);
  ~FrameRing();
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  int fd() const { return fd_; }
  std::uint32_t generation() const { return generation_; }
  std::uint32_t slot_count() const { return count_; }
  std::size_t slot_size() const { return slot_size_; }

  // A free slot, now in use; none when every slot is still with the page.
  std::optional<std::uint32_t> acquire();
  // Copies the bytes into an acquired slot (they must fit). Any thread.
  void write(std::uint32_t slot, std::span<const std::uint8_t> bytes);
  // Gives a slot back; false for a slot that was not in use (a repeated or made-up ack).
  bool release(std::uint32_t slot);
  std::uint32_t in_use() const;

  // Set once the extension has mapped this ring (main thread writes, any thread reads).
  void set_ready() { ready_.store(true); }
  void retire() { ready_.store(false); }
  bool ready() const { return ready_.load(); }

 private:
  FrameRing() = default;
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::uint32_t generation_ = 0;
  std::uint32_t count_ = 0;
  std::size_t slot_size_ = 0;
  mutable std::mutex mutex_;
  std::vector<bool> busy_;
  std::atomic<bool> ready_{false};
};

}  // namespace kiv::shell
