#pragma once
// The frame packet: one decoded I420 picture as raw bytes, the reply of viewer_next_frame (and of the call's
// video receiver). A 16-byte header of four little-endian u32 (width, height, frame number, 0), then the Y, U
// and V planes with packed rows; odd sizes give the larger chroma half.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace kiv::viewer {

inline constexpr std::size_t kFrameHeaderBytes = 16;
// No host sends more than this on a side; a larger picture is refused before anything is allocated.
inline constexpr std::uint32_t kMaxFrameSide = 4096;
inline constexpr std::size_t kMaxFramePacketBytes = std::size_t{64} << 20;

// A decoded picture as the decoder hands it out: three planes with their row strides (U and V share one).
struct PictureView {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0, uv_stride = 0;
};

// The packet length for a picture of this size, computed without overflow; nullopt for an empty picture, a
// side above kMaxFrameSide or a length above kMaxFramePacketBytes.
std::optional<std::size_t> frame_packet_size(std::uint32_t width, std::uint32_t height);

// The packet of `picture` numbered `frame_number`. Fails (allocating nothing) for a size frame_packet_size
// refuses or strides shorter than the rows.
Result<std::vector<std::uint8_t>> build_frame_packet(const PictureView& picture, std::uint32_t frame_number);

// The header fields of a packet (for readers and tests); nullopt when the length does not match them.
struct FrameHeader {
  std::uint32_t width, height, frame_number, reserved;
};
std::optional<FrameHeader> read_frame_header(const std::vector<std::uint8_t>& packet);

}  // namespace kiv::viewer
