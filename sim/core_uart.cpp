// The simulated unit's UART: the two directions of the line, paced byte by
// byte at their speeds, the noise faults, and a host wired to the line in
// place of the converter.

#include "sim/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace sim {

std::uint8_t garble(std::uint8_t byte, int tx_divisor, int rx_divisor) {
  auto k = static_cast<std::uint8_t>(1 + (tx_divisor * 7 + rx_divisor * 13) % 127);
  return static_cast<std::uint8_t>(0x80 | ((byte ^ k) & 0x7F));
}

namespace detail {
namespace {

// A byte on the wire costs a start bit, 8 data bits and a stop bit.
double byte_time(int divisor) { return 10.0 * divisor / 12000000.0; }

}  // namespace

void Core::Line::clear(double t) {
  queue.clear();
  bytes = 0;
  busy = false;
  free_at = t;
  ++flight;
}

void Core::pump_to_unit() {
  auto& line = to_unit_;
  if (line.busy) return;
  // A speed change takes effect once the bytes sent before it are out.
  while (!line.queue.empty() && line.queue.front().byte < 0) {
    if (line.queue.front().divisor != conv_divisor_) {
      conv_divisor_ = line.queue.front().divisor;
      log(fmt::format("converter speed {} baud (divisor {})", static_cast<long>(std::lround(12e6 / conv_divisor_)),
                      conv_divisor_));
    }
    line.queue.pop_front();
  }
  if (line.queue.empty()) return;
  line.flight_byte = static_cast<std::uint8_t>(line.queue.front().byte);
  line.queue.pop_front();
  --line.bytes;
  if (room_waiters_) host_dirty_ = true;
  line.flight_divisor = conv_divisor_;
  double done = std::max(t_now_, line.free_at) + byte_time(line.flight_divisor);
  line.busy = true;
  line.free_at = done;
  at(done, [this, id = ++line.flight] {
    if (id != to_unit_.flight) return;
    to_unit_.busy = false;
    deliver_to_unit(to_unit_.flight_byte, to_unit_.flight_divisor);
    pump_to_unit();
  });
}

void Core::pump_to_host() {
  auto& line = to_host_;
  if (line.busy || line.queue.empty()) return;
  Item item = line.queue.front();
  line.queue.pop_front();
  --line.bytes;
  line.flight_byte = static_cast<std::uint8_t>(item.byte);
  line.flight_divisor = item.divisor != 0 ? item.divisor : conv_divisor_;
  double done = std::max(t_now_, line.free_at) + byte_time(line.flight_divisor);
  line.busy = true;
  line.free_at = done;
  at(done, [this, id = ++line.flight] {
    if (id != to_host_.flight) return;
    to_host_.busy = false;
    deliver_to_host(to_host_.flight_byte, to_host_.flight_divisor);
    pump_to_host();
  });
}

// The noise faults, logged as they fire up to a limit, so that a noisy run
// still leaves a readable log.
bool Core::noise(std::uint8_t& byte, std::string_view way) {
  const auto& f = cfg_.faults;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  auto note = [&](std::uint8_t sent, const std::string& what) {
    if (noise_logged_ < NOISE_LOG_LIMIT)
      log(fmt::format("fault: byte 0x{:02x} {} {}", sent, what, way));
    else if (noise_logged_ == NOISE_LOG_LIMIT)
      log("fault: further noise is not logged");
    ++noise_logged_;
  };
  if (f.drop_rate > 0 && chance(rng_) < f.drop_rate) {
    ++counters_.uart_dropped;
    note(byte, "dropped");
    return false;
  }
  if (f.corrupt_rate > 0 && chance(rng_) < f.corrupt_rate) {
    std::uint8_t sent = byte;
    byte ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
    ++counters_.uart_corrupted;
    note(sent, fmt::format("corrupted to 0x{:02x}", byte));
  }
  return true;
}

void Core::deliver_to_unit(std::uint8_t byte, int tx_divisor) {
  if (!powered_) return;
  if (!noise(byte, "toward the unit")) return;
  int rx_divisor = unit_divisor_ != 0 ? unit_divisor_ : tx_divisor;
  if (rx_divisor != tx_divisor) byte = garble(byte, tx_divisor, rx_divisor);
  ++counters_.uart_to_unit;
  peer_->on_byte(byte);
  long long limit = cfg_.faults.unplug_after_bytes;
  if (limit >= 0 && !byte_fault_fired_ && counters_.uart_to_unit >= static_cast<std::uint64_t>(limit)) {
    byte_fault_fired_ = true;
    log(fmt::format("fault: unplugged after {} bytes", counters_.uart_to_unit));
    unplug();
  }
}

void Core::deliver_to_host(std::uint8_t byte, int tx_divisor) {
  if (!plugged_) return;
  if (!noise(byte, "toward the host")) return;
  ++counters_.uart_to_host;
  if (uart_host_) {
    uart_host_->from_unit(byte, tx_divisor);
    return;
  }
  if (tx_divisor != conv_divisor_) byte = garble(byte, tx_divisor, conv_divisor_);
  if (rx_.size() >= CONVERTER_RX_BUFFER) {
    if (!overrun_pending_) {
      overrun_pending_ = true;
      ++counters_.overruns;
      log("converter receive buffer overrun");
    }
    ++overrun_lost_;
    ++counters_.overrun_bytes;
  } else {
    rx_.push_back(byte);
  }
  schedule_in();
}

// ---- the unit's end of the line, for its peer ------------------------------

void Core::send(std::span<const std::uint8_t> bytes) {
  if (!powered_) return;
  for (std::uint8_t b : bytes) to_host_.queue.push_back(Item{b, unit_divisor_});
  to_host_.bytes += bytes.size();
  pump_to_host();
}

void Core::set_baudrate(int baudrate) {
  int div = baudrate > 0 ? speed_divisor(baudrate) : 0;
  if (div == unit_divisor_) return;
  unit_divisor_ = div;
  if (div)
    log(fmt::format("unit speed {} baud", baudrate));
  else
    log("unit loops the line back at the converter's speed");
}

// ---- a host on the UART in place of the converter ---------------------------

bool Core::attach_uart_host(UartHost& host) {
  std::lock_guard lock(m_);
  if (stopping_ || uart_host_) return false;
  t_now_ = clock();
  uart_host_ = &host;
  log("a host is wired to the unit's UART in place of the converter");
  if (awaiting_host_ && plugged_) {
    awaiting_host_ = false;
    power_up();
  }
  kick();
  return true;
}

void Core::detach_uart_host() {
  std::lock_guard lock(m_);
  if (!uart_host_) return;
  t_now_ = clock();
  uart_host_ = nullptr;
  to_unit_.clear(t_now_);
  log("the host's UART is disconnected");
}

void Core::uart_host_speed(int baudrate) {
  if (baudrate <= 0) return;  // no speed (hang-up): the line keeps the last one
  std::lock_guard lock(m_);
  int div = speed_divisor(baudrate);
  // The speed the line will have once what waits on it is out.
  int last = conv_divisor_;
  for (auto it = to_unit_.queue.rbegin(); it != to_unit_.queue.rend(); ++it)
    if (it->byte < 0) {
      last = it->divisor;
      break;
    }
  if (!uart_host_ || div == last) return;
  t_now_ = clock();
  log(fmt::format("host speed {} baud", baudrate));
  // In order with the host's bytes, as on the converter: those written
  // before the change go out at the old speed.
  to_unit_.queue.push_back(Item{-1, div});
  pump_to_unit();
  kick();
}

std::size_t Core::uart_host_write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(m_);
  if (stopping_ || !uart_host_) return 0;
  std::size_t room = UART_HOST_TX_BUFFER - std::min(UART_HOST_TX_BUFFER, to_unit_.bytes);
  std::size_t n = std::min(room, bytes.size());
  if (n == 0) return 0;
  t_now_ = clock();
  for (std::size_t i = 0; i < n; ++i) to_unit_.queue.push_back(Item{bytes[i], -1});
  to_unit_.bytes += n;
  pump_to_unit();
  kick();
  return n;
}

}  // namespace detail
}  // namespace sim
