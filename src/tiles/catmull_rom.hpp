#pragma once
// Separable Catmull-Rom resampling (cubic with B = 0, C = 0.5), vertical pass first into
// 32-bit float samples, then the horizontal pass; results rounded half away from zero and
// clamped to the sample range. The output comes one row at a time so that a caller can
// hand each row to an encoder without holding the whole enlarged image.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelliton {

struct PixelLayout {
  uint32_t channels = 0;      // 1 to 4, interleaved
  uint32_t sample_bytes = 0;  // 1, or 2 for 16-bit samples in host byte order
};

// A read-only rectangle of samples; rows are `stride` bytes apart.
struct PixelView {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The filter, k(t), as defined: (9|t|^3 - 15t^2 + 6)/6 below 1, (-3|t|^3 + 15t^2 - 24|t| + 12)/6
// below 2, 0 beyond.
double catmull_rom_kernel(double t);

struct ResizeScratch;

class CatmullRomResizer {
 public:
  // layout.channels must be 1..4 and layout.sample_bytes 1 or 2. A source without pixels
  // (width or height 0) yields rows of zeros.
  CatmullRomResizer(PixelView src, PixelLayout layout, uint32_t dst_width, uint32_t dst_height);
  ~CatmullRomResizer();
  CatmullRomResizer(const CatmullRomResizer&) = delete;
  CatmullRomResizer& operator=(const CatmullRomResizer&) = delete;

  size_t row_bytes() const { return row_bytes_; }
  uint32_t rows_left() const { return dst_height_ - next_row_; }

  // Writes the next output row (dst_width * channels samples) to `out`.
  void next_row(uint8_t* out) noexcept;

 private:
  PixelView src_;
  PixelLayout layout_;
  uint32_t dst_height_;
  uint32_t next_row_ = 0;
  size_t row_bytes_;
  std::unique_ptr<ResizeScratch> scratch_;
};

}  // namespace pelliton
