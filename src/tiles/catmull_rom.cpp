#include "tiles/catmull_rom.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace pelliton {

double catmull_rom_kernel(double t) {
  t = std::fabs(t);
  if (t < 1.0) return (9.0 * t * t * t - 15.0 * t * t + 6.0) / 6.0;
  if (t < 2.0) return (-3.0 * t * t * t + 15.0 * t * t - 24.0 * t + 12.0) / 6.0;
  return 0.0;
}

namespace {

// Axes up to this many outputs keep a table of their taps; longer ones compute each
// output's taps when needed, so that memory stays proportional to the image.
constexpr uint32_t kTableLimit = 1u << 16;
// Outputs (or polyphase columns) per horizontal segment: bounds the float buffers and keeps
// them in cache.
constexpr uint32_t kSegment = 1024;
// Scratch kept by a thread between calls; more than this is released after each call.
constexpr size_t kKeepBytes = size_t{4} << 20;

// The taps of one output sample, straight from the definition: centre c = (o + 0.5) * ratio,
// source samples floor(c - 2r) .. ceil(c + 2r) - 1 limited to the image, weight
// k((i + 0.5 - c) / r), normalised to sum 1. Taps of weight exactly 0 at either end are
// dropped: they add nothing.
class AxisMath {
 public:
  AxisMath() = default;
  AxisMath(uint32_t src, uint32_t dst)
      : src_(src), ratio_(static_cast<double>(src) / static_cast<double>(dst)), r_(std::max(1.0, ratio_)) {
    slots_ = static_cast<uint32_t>(std::min<double>(std::ceil(4.0 * r_) + 2.0, src));
  }
  uint32_t slots() const { return slots_; }
  double ratio() const { return ratio_; }
  double support() const { return r_; }

  // Writes up to slots() weights to `w` (tmp: at least slots() doubles); returns the number
  // of taps.
  uint32_t compute(uint32_t o, uint32_t& first, float* w, double* tmp) const {
    const double c = (static_cast<double>(o) + 0.5) * ratio_;
    const double lo_d = std::floor(c - 2.0 * r_);
    const double hi_d = std::ceil(c + 2.0 * r_);
    const uint32_t lo = lo_d <= 0.0 ? 0 : static_cast<uint32_t>(std::min<double>(lo_d, src_));
    const uint32_t hi = hi_d >= src_ ? src_ : (hi_d <= 0.0 ? 0 : static_cast<uint32_t>(hi_d));
    first = lo;
    if (hi <= lo) return 0;
    const uint32_t n = hi - lo;
    double sum = 0.0;
    for (uint32_t j = 0; j < n; ++j) {
      tmp[j] = catmull_rom_kernel((static_cast<double>(lo + j) + 0.5 - c) / r_);
      sum += tmp[j];
    }
    uint32_t a = 0, b = n;
    for (uint32_t j = 0; j < n; ++j) w[j] = static_cast<float>(sum != 0.0 ? tmp[j] / sum : tmp[j]);
    while (a < b && w[a] == 0.0f) ++a;
    while (b > a && w[b - 1] == 0.0f) --b;
    if (a != 0) std::memmove(w, w + a, (b - a) * sizeof(float));
    first = lo + a;
    return b - a;
  }

  // The untrimmed window of output o before limiting to the image, as signed numbers.
  void window(uint32_t o, int64_t& lo, int64_t& hi) const {
    const double c = (static_cast<double>(o) + 0.5) * ratio_;
    lo = static_cast<int64_t>(std::floor(c - 2.0 * r_));
    hi = static_cast<int64_t>(std::ceil(c + 2.0 * r_));
  }

 private:
  uint32_t src_ = 0;
  double ratio_ = 1.0;
  double r_ = 1.0;
  uint32_t slots_ = 0;
};

struct AxisPlan {
  bool built = false;
  uint32_t src = 0;
  uint32_t dst = 0;
  bool polyphase = false;
  AxisMath math;
  bool tabulated = false;
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // dst * slots
  // Exact power-of-two enlargement (src * S == dst): every output S*k + p with k0 <= k < k1
  // has all of its window inside the image, so its taps are those of phase p shifted by k
  // (centres are k + (p + 0.5)/S exactly in binary floating point).
  uint32_t phases = 0;
  uint32_t k0 = 0;
  uint32_t k1 = 0;
  std::vector<int64_t> phase_first;  // relative to k
  std::vector<uint32_t> phase_count;
  std::vector<float> phase_w;  // phases * slots
  std::vector<double> tmp;

  void build(uint32_t src_, uint32_t dst_, bool polyphase_) {
    if (built && src == src_ && dst == dst_ && polyphase == polyphase_) return;
    built = true;
    src = src_;
    dst = dst_;
    polyphase = polyphase_;
    math = AxisMath(src, dst);
    const uint32_t n = math.slots();
    tmp.assign(n, 0.0);
    tabulated = dst <= kTableLimit;
    first.clear();
    count.clear();
    weights.clear();
    if (tabulated) {
      first.resize(dst);
      count.resize(dst);
      weights.assign(static_cast<size_t>(dst) * n, 0.0f);
      for (uint32_t o = 0; o < dst; ++o) count[o] = math.compute(o, first[o], &weights[static_cast<size_t>(o) * n], tmp.data());
    }
    phases = k0 = k1 = 0;
    phase_first.clear();
    phase_count.clear();
    phase_w.clear();
    if (polyphase && can_polyphase(src, dst)) {
      const uint32_t s = dst / src;
      int64_t lo_k = 0, hi_k = src;
      for (uint32_t p = 0; p < s; ++p) {
        int64_t lo, hi;
        math.window(p, lo, hi);  // k = 0
        lo_k = std::max(lo_k, -lo);
        hi_k = std::min(hi_k, static_cast<int64_t>(src) - hi);
      }
      if (lo_k < hi_k) {
        phases = s;
        k0 = static_cast<uint32_t>(lo_k);
        k1 = static_cast<uint32_t>(hi_k);
        phase_first.resize(s);
        phase_count.resize(s);
        phase_w.assign(static_cast<size_t>(s) * n, 0.0f);
        for (uint32_t p = 0; p < s; ++p) {
          uint32_t f = 0;
          phase_count[p] = math.compute(s * k0 + p, f, &phase_w[static_cast<size_t>(p) * n], tmp.data());
          phase_first[p] = static_cast<int64_t>(f) - k0;
        }
      }
    }
  }

  static bool can_polyphase(uint32_t s, uint32_t d) {
    if (s == 0 || d % s != 0) return false;
    const uint32_t f = d / s;
    return (f & (f - 1)) == 0;
  }

  uint32_t taps(uint32_t o, uint32_t& f, const float*& w, float* buf) {
    if (tabulated) {
      f = first[o];
      w = &weights[static_cast<size_t>(o) * math.slots()];
      return count[o];
    }
    w = buf;
    return math.compute(o, f, buf, tmp.data());
  }

  size_t bytes() const {
    return first.capacity() * 4 + count.capacity() * 4 + weights.capacity() * 4 + phase_w.capacity() * 4 +
           phase_first.capacity() * 8 + phase_count.capacity() * 4;
  }
};

// A run of horizontal outputs handled together: either outputs [a, b) one by one, or
// polyphase columns k in [a, b); the vertical pass covers source columns [sa, sb) for it.
struct Segment {
  bool poly;
  uint32_t a, b;
  uint32_t sa, sb;
};

}  // namespace

struct ResizeScratch {
  AxisPlan vert;
  AxisPlan horiz;
  std::vector<Segment> segments;
  std::vector<float> vbuf;     // vertical result for one segment's source columns
  std::vector<float> acc;      // polyphase sums
  std::vector<int32_t> rounded;
  std::vector<float> wbuf;     // taps computed on demand
  std::vector<float> wbuf2;

  size_t bytes() const {
    return vert.bytes() + horiz.bytes() + segments.capacity() * sizeof(Segment) +
           (vbuf.capacity() + acc.capacity() + rounded.capacity() + wbuf.capacity() + wbuf2.capacity()) * 4;
  }
};

namespace {

thread_local std::unique_ptr<ResizeScratch> t_scratch;

// Round half away from zero, then clamp: truncating x + 0.5 rounds every x >= 0 that way,
// and gives at most 0 for any x < 0, which the clamp lifts to 0. Integer clamping keeps
// the loops free of branches, so that they vectorise.
template <typename T>
inline int32_t rounded_sample(float x) {
  const int32_t v = static_cast<int32_t>(x + 0.5f);
  const int32_t top = std::numeric_limits<T>::max();
  return v < 0 ? 0 : (v > top ? top : v);
}

// Vertical pass over source columns [sa, sb): v[x] = sum_j w[j] * row(first + j)[x].
template <typename T, int C>
void vertical(const PixelView& src, uint32_t first, uint32_t n, const float* w, uint32_t sa, uint32_t sb,
              float* __restrict v) {
  const size_t len = static_cast<size_t>(sb - sa) * C;
  const uint8_t* base = src.data + static_cast<size_t>(first) * src.stride + static_cast<size_t>(sa) * C * sizeof(T);
  {
    const T* __restrict r = reinterpret_cast<const T*>(base);
    const float w0 = w[0];
    for (size_t x = 0; x < len; ++x) v[x] = w0 * static_cast<float>(r[x]);
  }
  for (uint32_t j = 1; j < n; ++j) {
    const T* __restrict r = reinterpret_cast<const T*>(base + j * src.stride);
    const float wj = w[j];
    for (size_t x = 0; x < len; ++x) v[x] += wj * static_cast<float>(r[x]);
  }
}

template <typename T, int C>
void horizontal_each(AxisPlan& plan, const float* v, uint32_t sa, uint32_t a, uint32_t b, T* out, float* buf) {
  for (uint32_t o = a; o < b; ++o) {
    uint32_t f = 0;
    const float* w = nullptr;
    const uint32_t n = plan.taps(o, f, w, buf);
    float s[C] = {};
    const float* p = v + static_cast<size_t>(f - sa) * C;
    for (uint32_t j = 0; j < n; ++j)
      for (int c = 0; c < C; ++c) s[c] += w[j] * p[j * C + c];
    for (int c = 0; c < C; ++c) out[static_cast<size_t>(o) * C + c] = static_cast<T>(rounded_sample<T>(s[c]));
  }
}

template <typename T, int C>
void horizontal_poly(const AxisPlan& plan, const float* v, uint32_t sa, uint32_t ka, uint32_t kb, T* out,
                     float* __restrict e, int32_t* __restrict q) {
  const uint32_t S = plan.phases;
  const uint32_t slots = plan.math.slots();
  const size_t m = static_cast<size_t>(kb - ka) * C;
  for (uint32_t p = 0; p < S; ++p) {
    const float* w = &plan.phase_w[static_cast<size_t>(p) * slots];
    const uint32_t n = plan.phase_count[p];
    const float* __restrict b0 = v + static_cast<size_t>(static_cast<int64_t>(ka) + plan.phase_first[p] - sa) * C;
    const float w0 = w[0];
    for (size_t i = 0; i < m; ++i) e[i] = w0 * b0[i];
    for (uint32_t j = 1; j < n; ++j) {
      const float* __restrict bj = b0 + static_cast<size_t>(j) * C;
      const float wj = w[j];
      for (size_t i = 0; i < m; ++i) e[i] += wj * bj[i];
    }
    for (size_t i = 0; i < m; ++i) q[i] = rounded_sample<T>(e[i]);
    T* o = out + (static_cast<size_t>(ka) * S + p) * C;
    const size_t step = static_cast<size_t>(S) * C;
    for (uint32_t k = 0; k < kb - ka; ++k)
      for (int c = 0; c < C; ++c) o[k * step + c] = static_cast<T>(q[static_cast<size_t>(k) * C + c]);
  }
}

template <typename T, int C>
void resize_row(ResizeScratch& s, const PixelView& src, uint32_t oy, uint8_t* out_bytes) {
  T* out = reinterpret_cast<T*>(out_bytes);
  uint32_t first = 0;
  const float* wy = nullptr;
  const uint32_t ny = s.vert.taps(oy, first, wy, s.wbuf.data());
  for (const Segment& g : s.segments) {
    if (ny == 0) {
      std::fill(s.vbuf.begin(), s.vbuf.end(), 0.0f);
    } else {
      vertical<T, C>(src, first, ny, wy, g.sa, g.sb, s.vbuf.data());
    }
    if (g.poly) {
      horizontal_poly<T, C>(s.horiz, s.vbuf.data(), g.sa, g.a, g.b, out, s.acc.data(), s.rounded.data());
    } else {
      horizontal_each<T, C>(s.horiz, s.vbuf.data(), g.sa, g.a, g.b, out, s.wbuf2.data());
    }
  }
}

void add_segments(ResizeScratch& s, bool poly, uint32_t a, uint32_t b) {
  AxisPlan& h = s.horiz;
  for (uint32_t x = a; x < b; x += kSegment) {
    const uint32_t y = std::min(b, x + kSegment);
    Segment g{poly, x, y, 0, 0};
    if (poly) {
      int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
      for (uint32_t p = 0; p < h.phases; ++p) {
        lo = std::min(lo, static_cast<int64_t>(x) + h.phase_first[p]);
        hi = std::max(hi, static_cast<int64_t>(y - 1) + h.phase_first[p] + h.phase_count[p]);
      }
      g.sa = static_cast<uint32_t>(lo);
      g.sb = static_cast<uint32_t>(hi);
    } else {
      uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
      for (uint32_t o = x; o < y; ++o) {
        uint32_t f = 0;
        const float* w = nullptr;
        const uint32_t n = h.taps(o, f, w, s.wbuf2.data());
        if (n == 0) continue;
        lo = std::min(lo, f);
        hi = std::max(hi, f + n);
      }
      if (hi == 0) lo = 0;
      g.sa = lo;
      g.sb = hi;
    }
    s.segments.push_back(g);
  }
}

}  // namespace

CatmullRomResizer::CatmullRomResizer(PixelView src, PixelLayout layout, uint32_t dst_width, uint32_t dst_height)
    : src_(src),
      layout_(layout),
      dst_height_(dst_height),
      row_bytes_(static_cast<size_t>(dst_width) * layout.channels * layout.sample_bytes) {
  if (src_.width == 0 || src_.height == 0 || dst_width == 0 || dst_height == 0) return;
  scratch_ = std::move(t_scratch);
  if (!scratch_) scratch_ = std::make_unique<ResizeScratch>();
  ResizeScratch& s = *scratch_;
  s.vert.build(src_.height, dst_height, false);
  s.horiz.build(src_.width, dst_width, true);
  s.wbuf.resize(s.vert.math.slots());
  s.wbuf2.resize(s.horiz.math.slots());
  s.segments.clear();
  const AxisPlan& h = s.horiz;
  if (h.phases != 0) {
    add_segments(s, false, 0, h.k0 * h.phases);
    add_segments(s, true, h.k0, h.k1);
    add_segments(s, false, h.k1 * h.phases, dst_width);
  } else {
    add_segments(s, false, 0, dst_width);
  }
  size_t span = 0;
  for (const Segment& g : s.segments) span = std::max<size_t>(span, g.sb - g.sa);
  s.vbuf.resize(span * layout.channels);
  s.acc.resize(static_cast<size_t>(kSegment) * layout.channels);
  s.rounded.resize(static_cast<size_t>(kSegment) * layout.channels);
}

CatmullRomResizer::~CatmullRomResizer() {
  if (!scratch_) return;
  if (scratch_->bytes() > kKeepBytes) scratch_.reset();
  if (scratch_ && !t_scratch) t_scratch = std::move(scratch_);
}

void CatmullRomResizer::next_row(uint8_t* out) noexcept {
  if (next_row_ >= dst_height_) return;
  const uint32_t oy = next_row_++;
  if (!scratch_) {
    std::memset(out, 0, row_bytes_);
    return;
  }
  ResizeScratch& s = *scratch_;
  const bool wide = layout_.sample_bytes == 2;
  switch (layout_.channels) {
    case 1: wide ? resize_row<uint16_t, 1>(s, src_, oy, out) : resize_row<uint8_t, 1>(s, src_, oy, out); break;
    case 2: wide ? resize_row<uint16_t, 2>(s, src_, oy, out) : resize_row<uint8_t, 2>(s, src_, oy, out); break;
    case 3: wide ? resize_row<uint16_t, 3>(s, src_, oy, out) : resize_row<uint8_t, 3>(s, src_, oy, out); break;
    case 4: wide ? resize_row<uint16_t, 4>(s, src_, oy, out) : resize_row<uint8_t, 4>(s, src_, oy, out); break;
    default: std::memset(out, 0, row_bytes_); break;
  }
}

}  // namespace pelliton
