#pragma once
// KISS framing between the host and a TNC: frames between FEND bytes, FEND and FESC in the
// content escaped, the first content byte the command (low nibble) and TNC port (high).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelliton {

inline constexpr uint8_t kKissFend = 0xC0;
inline constexpr uint8_t kKissFesc = 0xDB;
inline constexpr uint8_t kKissTfend = 0xDC;
inline constexpr uint8_t kKissTfesc = 0xDD;

// One outgoing frame as a data frame (command 0) for TNC port 0:
// C0 00 <frame, C0 as DB DC and DB as DB DD> C0.
std::vector<uint8_t> kiss_encode(std::span<const uint8_t> frame);

// Turns the byte stream from a TNC into data frames. State persists between feeds, so a
// frame may arrive in any number of pieces. There is no start marker: bytes before the
// first FEND count as a frame's tail.
class KissDeframer {
 public:
  // Most bytes a frame may hold, command byte included; the byte that finds the buffer
  // full is dropped and the buffer emptied, so an endless frame never grows memory.
  static constexpr size_t kMaxFrame = 8192;

  KissDeframer() { buffer_.reserve(kMaxFrame); }

  // Feeds bytes in order; calls on_frame(std::vector<uint8_t>) with the content (without
  // the command byte) of each data frame that ends among them, whatever its TNC port.
  template <typename F>
  void feed(std::span<const uint8_t> bytes, F&& on_frame) {
    for (const uint8_t b : bytes) {
      if (push(b)) on_frame(take_frame());
    }
  }

  size_t buffered() const { return buffer_.size(); }

 private:
  // True when b ended a data frame that take_frame() then hands out.
  bool push(uint8_t b);
  std::vector<uint8_t> take_frame();

  std::vector<uint8_t> buffer_;
  bool escape_ = false;
};

}  // namespace pelliton
