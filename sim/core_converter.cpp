// The simulated unit's USB converter: the hosts' handles, their reports in
// both directions one per USB frame, and the cookie that says who holds it.

#include "sim/core.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/bootloader.h"

namespace sim::detail {

std::string cookie_str(const Cookie& c) { return fmt::format("({}, {}, {}, {})", c[0], c[1], c[2], c[3]); }

std::shared_ptr<Handle> Core::open(std::uint16_t vendor_id, std::uint16_t product_id) {
  std::lock_guard lock(m_);
  if (stopping_ || !plugged_ || vendor_id != protocol::VENDOR_ID || product_id != protocol::PRODUCT_ID) return nullptr;
  if (uart_host_) return nullptr;  // the UART is wired to another host
  t_now_ = clock();
  auto h = std::make_shared<Handle>();
  handles_.push_back(h);
  log(fmt::format("host opened the converter ({} open)", handles_.size()));
  if (awaiting_host_) {
    awaiting_host_ = false;
    power_up();
  }
  schedule_in();
  kick();
  return h;
}

void Core::close(Handle& handle) {
  std::lock_guard lock(m_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.get() == &handle; });
  if (it == handles_.end()) return;
  handles_.erase(it);
  t_now_ = clock();
  log(fmt::format("host closed the converter ({} open)", handles_.size()));
}

std::string Core::error(const Handle& handle) const {
  std::lock_guard lock(m_);
  return handle.error;
}

bool Core::write(Handle& handle, const protocol::Report& report) {
  std::unique_lock lock(m_);
  auto gone = [&] { return handle.dead || stopping_; };
  // One OUT transaction per USB frame, shared by every host.
  for (;;) {
    if (gone()) return false;
    double next = last_out_ + USB_FRAME;
    if (clock() >= next) break;
    host_cv_.wait_until(lock, time_point(next));
  }
  t_now_ = clock();
  last_out_ = t_now_;
  auto out = protocol::parse_output_report(report);
  if (out.kind == protocol::OutputReport::Kind::data) {
    if (!holder_) {
      // Only a host that holds the converter may write to the unit.
      ++counters_.ignored_data_reports;
      ++counters_.out_reports;
      return true;
    }
    const std::size_t n = out.data.size();
    // The converter NAKs the report until its transmit buffer has room, so a
    // host that writes faster than the UART runs waits instead of losing bytes.
    double deadline = clock() + OUT_REPORT_TIMEOUT;
    ++room_waiters_;
    bool room = host_cv_.wait_until(lock, time_point(deadline), [&] {
      return gone() || to_unit_.bytes + n <= CONVERTER_TX_BUFFER;
    });
    --room_waiters_;
    if (gone()) return false;
    if (!room) {
      handle.error = "the converter did not take the report in time";
      return false;
    }
    t_now_ = clock();
    last_out_ = std::max(last_out_, t_now_);
    for (std::uint8_t b : out.data) to_unit_.queue.push_back(Item{b, -1});
    to_unit_.bytes += n;
    pump_to_unit();
  } else if (out.kind == protocol::OutputReport::Kind::speed) {
    if (out.divisor > 0) {
      to_unit_.queue.push_back(Item{-1, out.divisor});
      pump_to_unit();
    }
  } else if (out.kind == protocol::OutputReport::Kind::version) {
    queue_control(protocol::version_reply(cfg_.converter_version[0], cfg_.converter_version[1]));
  } else if (out.kind == protocol::OutputReport::Kind::cookie) {
    cookie_report(out.cookie);
  }
  // Any other type byte means nothing to the converter.
  ++counters_.out_reports;
  kick();
  return true;
}

std::optional<std::vector<std::uint8_t>> Core::read(Handle& handle, int timeout_ms) {
  std::unique_lock lock(m_);
  auto ready = [&] { return handle.dead || stopping_ || !handle.reports.empty(); };
  if (timeout_ms < 0)
    host_cv_.wait(lock, ready);
  else
    host_cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout_ms), ready);
  if (handle.dead || stopping_) return std::nullopt;
  if (handle.reports.empty()) return std::vector<std::uint8_t>{};
  bool was_full = handle.reports.size() >= HOST_REPORT_BUFFER;
  auto r = std::move(handle.reports.front());
  handle.reports.pop_front();
  if (was_full) {
    // The host has room again: the endpoint is polled again.
    t_now_ = clock();
    schedule_in();
    kick();
  }
  return r;
}

void Core::cookie_report(const Cookie& cookie) {
  if (!holder_) {
    holder_ = cookie;
    ++counters_.claims;
    log(fmt::format("converter claimed by {}", cookie_str(cookie)));
  } else if (*holder_ == cookie) {
    holder_.reset();
    ++counters_.releases;
    log(fmt::format("converter released by {}", cookie_str(cookie)));
  } else {
    ++counters_.refused_claims;
    log(fmt::format("claim by {} refused: held by {}", cookie_str(cookie), cookie_str(*holder_)));
  }
  queue_control(protocol::cookie_reply(holder_.value_or(protocol::NO_COOKIE)));
}

void Core::queue_control(const protocol::Report& report) {
  control_.push_back(report);
  schedule_in();
}


// ---- IN endpoint -----------------------------------------------------------

bool Core::in_work() const { return !control_.empty() || overrun_pending_ || !rx_.empty(); }

bool Core::host_has_room() const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [](const auto& h) { return h->reports.size() < HOST_REPORT_BUFFER; });
}

// The host polls the endpoint once per frame while one of its handles has
// room; until then the converter keeps the bytes, and loses what its own
// buffer cannot hold.
void Core::schedule_in() {
  if (in_scheduled_ || !plugged_ || !in_work() || !host_has_room()) return;
  in_scheduled_ = true;
  double t = std::max(t_now_, last_in_ + USB_FRAME);
  at(t, [this, ep = conv_epoch_] {
    if (ep != conv_epoch_) return;
    in_scheduled_ = false;
    in_frame();
  });
}

void Core::in_frame() {
  if (!in_work() || !host_has_room()) return;
  protocol::Report r{};
  if (!control_.empty()) {
    r = control_.front();
    control_.pop_front();
  } else if (overrun_pending_ && rx_.size() < CONVERTER_RX_BUFFER / 2) {
    // The report waits until the buffer has drained to half: a frame given
    // to it while the unit keeps sending into a full buffer would lose more
    // bytes, and with them report after report, and no data would move.
    r = protocol::overrun_report(fmt::format("RX buffer full, {} bytes lost", overrun_lost_));
    overrun_pending_ = false;
    overrun_lost_ = 0;
  } else {
    std::array<std::uint8_t, protocol::MAX_DATA_PER_INPUT_REPORT> bytes;
    std::size_t n = std::min(bytes.size(), rx_.size());
    std::copy_n(rx_.begin(), n, bytes.begin());
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    r = protocol::input_data_report(std::span(bytes.data(), n));
  }
  for (auto& h : handles_) {
    if (h->reports.size() < HOST_REPORT_BUFFER)
      h->reports.emplace_back(r.begin(), r.end());
    else
      ++counters_.lost_in_reports;  // this host is not reading; another one is
  }
  ++counters_.in_reports;
  last_in_ = t_now_;
  host_dirty_ = true;
  schedule_in();
}

// ---- claims by other hosts ------------------------------------------------

bool Core::hold_cookie(const Cookie& other) {
  std::lock_guard lock(m_);
  t_now_ = clock();
  if (!plugged_) return false;
  if (!holder_) {
    holder_ = other;
    log(fmt::format("converter claimed by another host {}", cookie_str(other)));
  }
  return holder_ == other;
}

void Core::release_cookie() {
  std::lock_guard lock(m_);
  t_now_ = clock();
  if (holder_) log(fmt::format("converter given back by {}", cookie_str(*holder_)));
  holder_.reset();
}

std::optional<Cookie> Core::holder() const {
  std::lock_guard lock(m_);
  return holder_;
}

int Core::divisor() const {
  std::lock_guard lock(m_);
  return conv_divisor_;
}

}  // namespace sim::detail
