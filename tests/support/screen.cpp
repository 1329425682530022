/*
 * Captures one frame of an X display by running ffmpeg to write a raw RGB file, which is then read
 * into memory. When a PNG is wanted, a second ffmpeg run makes it from that same raw file, so the
 * kept picture matches the pixels the test examines.
 */
#include "support/screen.hpp"

namespace kiv::test {

std::optional<Screenshot> grab_screen(const std::string& display, int width, int height, const fs::path& dir,
                                      const fs::path& png) {
  const fs::path raw = dir / "screen.rgb";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto r = run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", display,
                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  if (r.exit_code != 0) return std::nullopt;
  auto bytes = read_file(raw);
  // Screenshot::at() indexes without a bounds check, so a partial frame must not pass: 1280x800
  // needs exactly 3,072,000 bytes.
  if (bytes.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  Screenshot s;
  s.width = width;
  s.height = height;
  s.rgb.assign(bytes.begin(), bytes.end());
  if (!png.empty())
    run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", size, "-i",
                 raw.string(), "-frames:v", "1", png.string()});
  return s;
}

}  // namespace kiv::test
