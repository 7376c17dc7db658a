// The KISS deframer on arbitrary bytes from a TNC: never crashes, never holds more than
// its limit, hands out only data frames of at least one byte, and its frames survive a
// round trip through kiss_encode.
#include "radio/kiss.hpp"

#include <cstdlib>

using pelliton::KissDeframer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KissDeframer d;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < size; ++i) {
    d.feed(std::span<const uint8_t>(data + i, 1), [&](std::vector<uint8_t> f) { frames.push_back(std::move(f)); });
    if (d.buffered() > KissDeframer::kMaxFrame) std::abort();
  }
  for (const auto& f : frames) {
    if (f.empty() || f.size() >= KissDeframer::kMaxFrame) std::abort();
    KissDeframer again;
    size_t n = 0;
    again.feed(pelliton::kiss_encode(f), [&](std::vector<uint8_t> g) {
      if (g != f) std::abort();
      ++n;
    });
    if (n != 1) std::abort();
  }
  // Fed whole, the same bytes give the same frames.
  KissDeframer whole;
  size_t k = 0;
  whole.feed(std::span<const uint8_t>(data, size), [&](std::vector<uint8_t> f) {
    if (k >= frames.size() || f != frames[k]) std::abort();
    ++k;
  });
  if (k != frames.size()) std::abort();
  return 0;
}
