/*
 * Runs one radio search as a loop of passes. Each pass lists the Bluetooth serial ports with the
 * remembered one sorted first and opens them on the blocking pool, then, if the scan started,
 * lists the LE peripherals and hands the first fitting candidate to ble_link_setup. The remembered
 * id read at the start steers both the port order and the choice of peripheral. Ports that failed
 * and rejected addresses are skipped in later passes. The loop pauses on the facilities' clock
 * between passes and ends only through a return or an exception.
 */
#include "radio/link_finder.hpp"

// g++ 12 pairs the global operator new that Asio uses for a large coroutine frame with the
// frame's own operator delete and warns; both go through Asio's one allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "common/data_file.hpp"
#include "radio/ble_messages.hpp"
#include "radio/serial_link.hpp"
#include "radio/unicode_case.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace pelliton {

namespace {

// Matched against the upper-cased name with separators removed, so "UV-PRO" and "uv pro" both
// contain UVPRO.
constexpr std::array<std::string_view, 6> kNameTokens = {"UVPRO", "UV50PRO", "BTECH", "VRN76", "GA5WB", "BENSHI"};

// Throws operation_aborted when the awaiting task's cancellation state records any cancellation,
// so a result obtained meanwhile is not used.
awaitable<void> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

std::string read_remembered_id(const std::filesystem::path& path) {
  const std::optional<std::string> whole = read_regular_file(path);
  if (!whole || !valid_utf8(*whole)) return {};
  return trim_white_space(*whole);
}

// The length check makes the match exact: "kiss:COM5" matches the port named COM5 but not COM50.
bool port_order_remembered_first(std::string_view remembered_id, std::string_view a, std::string_view b) {
  auto is_remembered = [&](std::string_view name) {
    return remembered_id.size() == 5 + name.size() && remembered_id.starts_with("kiss:") &&
           remembered_id.substr(5) == name;
  };
  return is_remembered(a) && !is_remembered(b);
}

bool name_has_radio_token(std::string_view local_name) {
  std::string upper = unicode_upper(local_name);
  std::erase_if(upper, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return std::any_of(kNameTokens.begin(), kNameTokens.end(),
                     [&](std::string_view token) { return upper.find(token) != std::string::npos; });
}

awaitable<FinderResult> radio_link_finder(FinderInputs in, RadioFacilities f) {
  const std::string remembered = read_remembered_id(in.last_path);

  bool scan_on = false;
  if (in.adapter) {
    const MonoTime deadline = f.clock->now() + kScanStartLimit;
    // started is empty when the 30 s limit passed first, and otherwise holds the scan's error
    // code; only a start in time without an error turns scanning on.
    const std::optional<std::error_code> started = deadline_result(co_await until_deadline(
        f.clock, deadline, in.adapter->start_scan(BleScanFilter{}), co_await asio::this_coro::executor));
    scan_on = started && !*started;
  }
  if (scan_on) {
    emit_radio_status(*in.window, false, kLookingText);
  } else {
    const std::string reason = in.adapter_error ? *in.adapter_error : std::string(kBluetoothDidntStartText);
    emit_radio_status(*in.window, false, reason + std::string(kMeanwhileText));
  }

  // A port that failed to open is skipped for the rest of this run, while the port list itself is
  // read again on every pass, so newly paired ports show up.
  std::set<std::string> tried_ports;
  for (;;) {
    // Bluetooth serial ports: a paired KISS TNC.
    std::vector<std::string> names;
    if (f.serial_ports) {
      std::error_code ec;
      std::vector<SerialPortInfo> ports = f.serial_ports->list(ec);
      if (ec) ports.clear();
      for (auto& p : ports)
        if (p.kind == SerialPortKind::Bluetooth) names.push_back(std::move(p.name));
    }
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return port_order_remembered_first(remembered, a, b);
    });
    for (const std::string& name : names) {
      if (tried_ports.contains(name)) continue;
      auto job = [ports = f.serial_ports, name] { return serial_link_open(*ports, name); };
      std::optional<std::optional<RadioLink>> opened = co_await run_blocking(f.blocking, std::move(job));
      // An abort that came while the port was opening: the link, if any, goes at once.
      co_await throw_if_aborted();
      if (opened && *opened) {
        if (in.adapter) (void)co_await in.adapter->stop_scan();
        co_return FinderResult(std::move(**opened));
      }
      tried_ports.insert(name);
    }

    // Bluetooth LE peripherals that look like a supported radio.
    if (in.adapter && scan_on) {
      BleResult<std::vector<BlePeripheralRef>> listed = co_await in.adapter->peripherals();
      if (!listed.ok()) listed.value.clear();
      std::optional<BleCandidate> candidate;
      for (auto& peripheral : listed.value) {
        const BleAddress address = peripheral->address();
        if (in.rejected.contains(address)) continue;
        const BleResult<std::optional<BlePeripheralProperties>> props = co_await peripheral->properties();
        std::string local_name;
        bool advertises_radio = false;
        if (props.ok() && props.value) {
          local_name = props.value->local_name.value_or(std::string());
          const auto& services = props.value->services;
          advertises_radio = std::find(services.begin(), services.end(), kRadioServiceUuid) != services.end();
        }
        // Finding the remembered device ends the walk through the list at once; otherwise the last
        // matching peripheral in listing order becomes the candidate.
        const bool remembered_device = "ble:" + address.text() == remembered;
        if (advertises_radio || remembered_device || name_has_radio_token(local_name)) {
          candidate = BleCandidate{peripheral, std::move(local_name)};
          if (remembered_device) break;
        }
      }
      listed.value.clear();
      if (candidate) {
        co_return co_await ble_link_setup(std::move(*candidate), in.adapter, remembered, in.last_path, in.window, f);
      }
    }

    // Nothing linked on this pass: wait 500 ms of the clock, then list ports and peripherals
    // again; the sleep throws if the run is cancelled.
    co_await f.clock->sleep_until(f.clock->now() + kFinderPassPause);
  }
}

}  // namespace pelliton
