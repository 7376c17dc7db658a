/*
 * Converts between frames and the KISS byte stream: kiss_encode wraps and escapes one outgoing
 * frame, and KissDeframer undoes escapes byte by byte, gathering content until a FEND closes a
 * data frame that feed then hands out.
 */
#include "radio/kiss.hpp"

namespace pelliton {

std::vector<uint8_t> kiss_encode(std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  out.reserve(frame.size() + 3 + frame.size() / 16);
  out.push_back(kKissFend);
  out.push_back(0x00);
  for (const uint8_t b : frame) {
    if (b == kKissFend) {
      out.push_back(kKissFesc);
      out.push_back(kKissTfend);
    } else if (b == kKissFesc) {
      out.push_back(kKissFesc);
      out.push_back(kKissTfesc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kKissFend);
  return out;
}

bool KissDeframer::push(uint8_t b) {
  if (b == kKissFesc) {
    escape_ = true;
    return false;
  }
  if (b == kKissFend) {
    // Ends the frame whatever the escape flag says.
    escape_ = false;
    // Keeps only command-0 frames, on any port, that hold at least one content byte; an empty or
    // non-data frame is discarded, so take_frame always has a command byte to skip.
    if (buffer_.size() >= 2 && (buffer_[0] & 0x0F) == 0) return true;
    buffer_.clear();
    return false;
  }
  if (escape_) {
    if (b == kKissTfend) {
      b = kKissFend;
    } else if (b == kKissTfesc) {
      b = kKissFesc;
    }
    escape_ = false;
  }
  if (buffer_.size() < kMaxFrame) {
    buffer_.push_back(b);
  } else {
    buffer_.clear();
  }
  return false;
}

std::vector<uint8_t> KissDeframer::take_frame() {
  std::vector<uint8_t> frame(buffer_.begin() + 1, buffer_.end());
  buffer_.clear();
  return frame;
}

}  // namespace pelliton
