/*
 * Packs a decoded picture into one contiguous buffer and reads the header of such a buffer back.
 * Building and reading both go through the same size calculation, so they agree on the limits and
 * on the exact length a picture must have.
 */
#include "viewer/frame_packet.hpp"

#include <cstring>

namespace kiv::viewer {

namespace {

// Adds a * b to `acc`. After a false result `acc` may hold a wrapped sum and must not be used.
bool mul_add(std::size_t a, std::size_t b, std::size_t& acc) {
  std::size_t prod;
  if (__builtin_mul_overflow(a, b, &prod)) return false;
  return !__builtin_add_overflow(acc, prod, &acc);
}

// Shifting keeps the byte order independent of the machine: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

std::optional<std::size_t> frame_packet_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide) return std::nullopt;
  // Halves are rounded up: a 5x3 picture has 3x2 chroma planes, so its packet takes 16 + 15 + 12 =
  // 43 bytes.
  const std::size_t cw = (std::size_t{width} + 1) / 2, ch = (std::size_t{height} + 1) / 2;
  std::size_t total = kFrameHeaderBytes;
  if (!mul_add(width, height, total) || !mul_add(2 * cw, ch, total)) return std::nullopt;
  if (total > kMaxFramePacketBytes) return std::nullopt;
  return total;
}

Result<std::vector<std::uint8_t>> build_frame_packet(const PictureView& pic, std::uint32_t frame_number) {
  auto size = frame_packet_size(pic.width, pic.height);
  if (!size) return Error(fmt::format("picture {}x{} is larger than a host may send", pic.width, pic.height));
  const std::size_t w = pic.width, h = pic.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Only pointers and strides can be checked here; the caller must provide planes with all their
  // rows, h for Y and ch for U and V.
  if (!pic.y || !pic.u || !pic.v || pic.y_stride < w || pic.uv_stride < cw)
    return Error("picture planes shorter than their rows");
  std::vector<std::uint8_t> out(*size);
  std::uint8_t* p = out.data();
  put_u32(p, pic.width);
  put_u32(p + 4, pic.height);
  put_u32(p + 8, frame_number);
  put_u32(p + 12, 0);
  p += kFrameHeaderBytes;
  // Rows are copied one by one to leave out the padding between `w` and the stride.
  for (std::size_t r = 0; r < h; ++r, p += w) std::memcpy(p, pic.y + r * pic.y_stride, w);
  for (const std::uint8_t* plane : {pic.u, pic.v})
    for (std::size_t r = 0; r < ch; ++r, p += cw) std::memcpy(p, plane + r * pic.uv_stride, cw);
  return out;
}

std::optional<FrameHeader> read_frame_header(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < kFrameHeaderBytes) return std::nullopt;
  FrameHeader h{get_u32(packet.data()), get_u32(packet.data() + 4), get_u32(packet.data() + 8),
                get_u32(packet.data() + 12)};
  auto size = frame_packet_size(h.width, h.height);
  // An exact match is required, so a truncated packet and one with extra bytes are both refused.
  if (!size || *size != packet.size()) return std::nullopt;
  return h;
}

}  // namespace kiv::viewer
