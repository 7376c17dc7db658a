#pragma once
// Frame transmission: the transmit queue, the send step and the air-time pacing. The queue
// and the pacing deadline are fields of the radio controller, which calls these functions
// with them; nothing here keeps state of its own.
#include "common/runtime.hpp"
#include "platform/page_window.hpp"
#include "radio/radio_types.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pelliton {

inline constexpr size_t kTxMaxFrameBytes = 400;
inline constexpr size_t kTxQueueLimit = 120;

inline constexpr std::string_view kRadioWriteFailedText = "Radio write failed. Check the radio.";

using RadioFrame = std::vector<uint8_t>;
using TxQueue = std::deque<RadioFrame>;
using MonoTime = std::chrono::steady_clock::time_point;
// The monotonic clock the pacing reads; tests substitute one they control.
using MonoClock = std::function<MonoTime()>;

inline MonoTime steady_now() { return std::chrono::steady_clock::now(); }

// Queues a frame of 1 to 400 bytes, dropping the oldest when 120 are already waiting;
// drops any other frame. Reports nothing.
void queue_frame(TxQueue& tx_queue, RadioFrame frame);

// How long a frame of `length` bytes keeps the channel: ((L + 30) * 8 / 1200 + 0.8) s.
std::chrono::nanoseconds frame_air_time(size_t length);

// The blocking job of a serial send: under the port's lock, writes every byte and flushes.
// True when both succeeded. Throws (the job stops without a result) when the lock is
// broken, i.e. an earlier holder stopped while holding it; such a stop breaks it.
bool serial_write(const std::shared_ptr<LockedSerialPort>& port, std::span<const uint8_t> bytes);

// Sends the frame over the writer's transport: over Bluetooth as command-31 fragments,
// each write awaited, the first failure ending the frame; over serial KISS-framed through
// serial_write on the blocking pool. True when the whole frame went out.
awaitable<bool> write_frame(const RadioWriter& writer, std::span<const uint8_t> frame,
                            asio::any_io_executor blocking);

// The send step: unless a pacing deadline is set, no link exists or the queue is empty,
// takes the oldest frame out (a failed frame is lost), sends it, reports a failure with
// "Radio write failed. Check the radio." (connected true), and sets the deadline to the
// clock's time after the send plus the frame's air time. The clock is taken by value: it is
// read after the send's suspension, when a clock the caller passed may be gone.
awaitable<void> send_next_frame(TxQueue& tx_queue, std::optional<MonoTime>& tx_next_at,
                                const std::optional<RadioLink>& link, PageWindow& window,
                                asio::any_io_executor blocking, MonoClock now);

}  // namespace pelliton
