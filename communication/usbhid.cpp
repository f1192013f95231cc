#include "communication/usbhid.h"

#include <algorithm>
#include <map>
#include <random>

#include "platform/stop_signals.h"
#include "platform/system.h"
#include "util/clock.h"
#include "util/trace.h"

namespace communication {
namespace {

Cookie draw_cookie() {
  std::random_device rd;
  std::uniform_int_distribution<int> byte(0, 255);
  return {static_cast<std::uint8_t>(byte(rd)), static_cast<std::uint8_t>(byte(rd)),
          static_cast<std::uint8_t>(byte(rd)), static_cast<std::uint8_t>(byte(rd))};
}

using protocol::NO_COOKIE;

// A report's text for the screen: the zeros that pad it dropped, and any
// other byte that is not printable shown as ".".
std::string shown_text(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  return text;
}
// How long one read of the reader thread may block; it sees a cleared
// `running` and a lost device within this time.
constexpr int READ_SLICE_MS = 100;
// How long a converter just opened is given to start before it is claimed,
// and how often it is asked for its version meanwhile: the claim begins as
// soon as it answers.
constexpr double START_UP = 0.5;
constexpr double VERSION_SLICE = 0.1;
constexpr const char* DISCONNECT_BANNER = "\n\n\n ************** Sensor was disconnected **************\n\n\n";

// How long a program ended at once gives its ports' own way out before it
// gives their converters back itself.
constexpr double FORCED_END_GRACE = 0.1;
// How long it waits for a port that is sending a claim or release report.
constexpr double FORCED_END_REPORT_WAIT = 0.05;

// Converters this process holds, so that a program on its way out can wait
// until its passes have given them back, and one ended at once can give
// them back itself.
struct HeldClaims {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<const void*, std::function<void()>> give_back;  // by port
};

HeldClaims& held_claims() {
  static HeldClaims held;
  return held;
}

void count_claim(const void* port, std::function<void()> give_back) {
  auto& held = held_claims();
  {
    std::lock_guard lock(held.mutex);
    if (give_back)
      held.give_back[port] = std::move(give_back);
    else
      held.give_back.erase(port);
  }
  held.changed.notify_all();
}

}  // namespace

void give_back_claims_now() {
  if (wait_until_released(FORCED_END_GRACE)) return;
  std::vector<std::function<void()>> left;
  {
    auto& held = held_claims();
    std::lock_guard lock(held.mutex);
    for (auto& [port, give_back] : held.give_back) left.push_back(give_back);
  }
  for (auto& give_back : left) give_back();
}

const Cookie hid_cookie = draw_cookie();

bool wait_until_released(double timeout) {
  auto& held = held_claims();
  std::unique_lock lock(held.mutex);
  return held.changed.wait_for(lock, util::seconds(timeout), [&] { return held.give_back.empty(); });
}

std::string cookie_text(const Cookie& c) { return fmt::format("({}, {}, {}, {})", c[0], c[1], c[2], c[3]); }

Hid::Hid(trace::Tracer out) : s_(std::make_shared<Shared>()) { s_->out = std::move(out); }

Hid::~Hid() { close(); }

std::shared_ptr<HidDevice> Hid::device() const {
  std::lock_guard lock(s_->mutex);
  return s_->device;
}

bool Hid::isconnected() { return !write_lost_ && device() != nullptr; }

std::array<std::uint8_t, 2> Hid::version() const {
  std::lock_guard lock(s_->mutex);
  return s_->version;
}

Cookie Hid::received_cookie() const {
  std::lock_guard lock(s_->mutex);
  return s_->received_cookie;
}

bool Hid::connect(std::uint16_t vendor_id, std::uint16_t product_id) {
  stop_reader();  // a reader left from an earlier failed attempt
  auto access = hid_access();
  std::vector<HidDeviceInfo> present = access->enumerate(vendor_id, product_id);
  held_elsewhere_ = false;
  bool held = false, tried = false;
  if (present.empty()) {
    // A backend that cannot list: the first converter it opens.
    info_ = {};
    if (auto dev = access->open(vendor_id, product_id)) {
      tried = true;
      if (claim(std::move(dev))) return true;
      held = held_elsewhere_;
    }
  }
  for (const HidDeviceInfo& info : present) {
    auto dev = access->open_path(info.path);
    if (!dev) continue;  // gone since the listing
    tried = true;
    info_ = info;
    if (claim(std::move(dev))) return true;
    held = held || held_elsewhere_;
  }
  held_elsewhere_ = held;
  if (tried) clock->sleep(1.0);
  return false;
}

bool Hid::connect_path(const std::string& path) {
  stop_reader();
  held_elsewhere_ = false;
  info_ = {path, {}};
  for (const HidDeviceInfo& info : hid_access()->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID))
    if (info.path == path) info_ = info;
  auto dev = hid_access()->open_path(path);
  return dev && claim(std::move(dev));
}

bool Hid::claim(std::unique_ptr<HidDevice> dev) {
  {
    std::lock_guard lock(s_->mutex);
    s_->device = std::move(dev);
    s_->reader_done = false;
    s_->received_cookie = NO_COOKIE;  // a refusal by an earlier converter says nothing of this one
  }
  s_->quiet_close = false;
  s_->running = true;
  t = std::thread(&Hid::_open, s_);
  // A stop during the converter's start-up ends the attempt before its claim.
  if (first_reply(START_UP) && get_version()) return true;
  const Cookie got = received_cookie();
  held_elsewhere_ = got != NO_COOKIE && got != cookie;
  close();
  return false;
}

bool Hid::first_reply(double limit) {
  // The converter may miss a request while it starts; asked again every
  // VERSION_SLICE until it answers or `limit` has passed, after which the
  // claim goes on as it would have after a fixed wait.
  const double until = clock->now() + limit;
  std::unique_lock lock(s_->mutex);
  const unsigned seen = s_->version_replies;
  for (;;) {
    if (clock->stopped()) return false;
    const double left = until - clock->now();
    if (left <= 0) return true;
    lock.unlock();
    send_report(protocol::version_request(), 1);
    lock.lock();
    if (clock->wait(s_->changed, lock, std::min(VERSION_SLICE, left),
                    [&] { return s_->version_replies != seen || !s_->device; }))
      return s_->device != nullptr && !clock->stopped();
  }
}

void Hid::_open(std::shared_ptr<Shared> s) {
  std::shared_ptr<HidDevice> dev;
  {
    std::lock_guard lock(s->mutex);
    dev = s->device;
  }
  while (dev && s->running) {
    // Short reads, so that close() is not kept waiting.
    auto report = dev->read(READ_SLICE_MS);
    if (!report) {
      // Most often the converter was unplugged; the HID layer's own words
      // tell the other causes apart.
      s->out.print("usbhid: reading the converter failed: {}", dev->error());
      break;
    }
    s->receive(*report);
  }
  if (!s->quiet_close.exchange(false)) s->out.write(DISCONNECT_BANNER);
  {
    std::lock_guard lock(s->mutex);
    s->device.reset();
    s->reader_done = true;
  }
  s->changed.notify_all();
}

void Hid::stop_reader() {
  s_->running = false;
  if (!t.joinable()) return;
  std::unique_lock lock(s_->mutex);
  bool done = s_->changed.wait_for(lock, util::seconds(1.0), [this] { return s_->reader_done; });
  lock.unlock();
  // A reader stuck in the HID layer keeps only the shared state alive; it
  // ends on its own once the read returns.
  if (done)
    t.join();
  else
    t.detach();
}

bool Hid::get_version() {
  if (!device()) return false;
  unsigned seen;
  {
    std::lock_guard lock(s_->mutex);
    seen = s_->version_replies;
  }
  send_report(protocol::version_request(), 1);
  for (int i = 0; i < 10; ++i) {
    std::unique_lock lock(s_->mutex);
    // Up to 0.1 s each, but a reply ends the wait at once.
    clock->wait(s_->changed, lock, 0.1, [&] { return s_->version_replies != seen; });
    seen = s_->version_replies;
    if (s_->version != std::array<std::uint8_t, 2>{0, 0}) break;
  }
  auto v = version();
  s_->out.print("USB/RS232 version: {}.{}", v[0], v[1]);

  // After the program's stop no claim is begun.
  if (clock->stopped()) return false;
  // Counted as held before the converter can take the cookie: a stop signal
  // that arrives between its taking it and its reply must still wait for
  // this claim to be given back.
  count_as_held(true);
  bool cut_short = false;  // the stop ended the wait for the answer
  for (int i = 0; i < 10; ++i) {
    {
      std::lock_guard lock(s_->mutex);
      seen = s_->cookie_replies;
    }
    {
      std::lock_guard claiming(s_->claim_mutex);
      send_report(protocol::cookie_report(cookie), 1 + cookie.size());
      s_->owns = true;  // until its answer says otherwise
    }
    Cookie got;
    bool answered;
    {
      std::unique_lock lock(s_->mutex);
      answered = clock->wait(s_->changed, lock, 0.2, [&] { return s_->cookie_replies != seen; });
      got = s_->received_cookie;
    }
    if (got != NO_COOKIE) {
      s_->out.print("Received cookie: {}", cookie_text(got));
      break;
    }
    if (!answered && clock->stopped()) {
      cut_short = true;
      break;
    }
    s_->out.line("Waiting for cookie");
  }
  Cookie got = received_cookie();
  if (got != cookie) {
    if (cut_short) {
      // The converter may have taken the cookie: the close that follows
      // gives it back.
      s_->out.line("get_version: stopped before the converter answered the claim.");
      return false;
    }
    s_->out.print("get_version: received other cookie: {}!={}", cookie_text(cookie), cookie_text(got));
    {
      std::lock_guard claiming(s_->claim_mutex);
      s_->owns = false;
    }
    count_as_held(false);
    return false;
  }
  return true;
}

void Hid::set_baudrate(int baudrate) { set_baudrate_now(baudrate); }

void Hid::set_baudrate_now(int baudrate) {
  const auto report = protocol::speed_report(baudrate);
  const std::vector<std::uint8_t> head(report.begin(), report.begin() + 3);  // type and divisor
  s_->out.print("Baudrate: {} {}", baudrate, trace::byte_list(head));
  _send(head);
}

bool Hid::write(std::string_view text) {
  if (!device()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t pos = 0;
  // At least one report, so that an empty text still goes out as an empty data report.
  do {
    const std::size_t n = std::min(text.size() - pos, MAX_DATA_PER_REPORT);
    if (!send_report(protocol::data_report(std::span(bytes + pos, n)), 1 + n)) {
      write_lost_ = true;
      return false;
    }
    pos += n;
  } while (pos < text.size());
  return true;
}

std::string Hid::read(std::size_t length, double timeout) {
  double deadline = clock->now() + timeout;
  while (rx_string.size() < length) {
    double left = deadline - clock->now();
    if (left <= 0) break;
    auto chunk = s_->rx_queue.get(left, *clock);
    if (!chunk) break;
    rx_string += *chunk;
  }
  return take(length);
}

std::string Hid::read_some(std::size_t length, double timeout) {
  if (rx_string.empty())
    if (auto chunk = s_->rx_queue.get(timeout, *clock)) rx_string += *chunk;
  while (rx_string.size() < length) {
    auto chunk = s_->rx_queue.try_get();
    if (!chunk) break;
    rx_string += *chunk;
  }
  return take(length);
}

// The converter's replies come through the platform's HID layer, whose
// input buffer decides how long a reply may be.
std::size_t Hid::max_read_chunk() const { return platform::max_read_chunk(); }

std::string Hid::take(std::size_t length) {
  std::string out;
  if (rx_string.size() > length) {
    out = rx_string.substr(0, length);
    rx_string.erase(0, length);
  } else {
    out.swap(rx_string);
  }
  return out;
}

void Hid::release() {
  bool sent = false;
  {
    std::lock_guard claiming(s_->claim_mutex);
    sent = s_->owns;
    s_->give_back(cookie);
  }
  if (sent) {
    s_->out.line("usbhid: released the cookie.");
    // Time for the converter to take the report; one that is gone takes nothing.
    if (device()) clock->sleep(0.1);
  }
  count_as_held(false);
}

void Hid::Shared::give_back(const Cookie& c) {
  if (!owns) return;
  owns = false;
  if (auto dev = [this] {
        std::lock_guard lock(mutex);
        received_cookie = NO_COOKIE;
        return device;
      }()) {
    const auto report = protocol::cookie_report(c);
    Report r{};
    std::copy(report.begin(), report.begin() + 1 + static_cast<std::ptrdiff_t>(c.size()), r.begin());
    if (!dev->write(r)) out.print("usbhid: the release could not be sent: {}", dev->error());
  }
}

void Hid::count_as_held(bool held) {
  if (held == holds_claim_) return;
  holds_claim_ = held;
  if (!held) {
    count_claim(s_.get(), {});
    return;
  }
  // A program ended at once gives this claim back itself.
  static std::once_flag registered;
  std::call_once(registered, [] { platform::at_forced_end(give_back_claims_now); });
  count_claim(s_.get(), [s = s_, c = cookie] {
    std::unique_lock claiming(s->claim_mutex, util::seconds(FORCED_END_REPORT_WAIT));
    if (!claiming.owns_lock() || !s->owns) return;
    s->give_back(c);
    s->out.line("usbhid: released the cookie; the program ends at once.");
  });
}

void Hid::close() {
  release();
  stop_reader();
}

std::optional<std::string> Hid::other_holder() const {
  const Cookie holder = received_cookie();
  if (holder == protocol::NO_COOKIE || holder == cookie) return std::nullopt;
  return cookie_text(holder);
}

void Hid::close_quietly() {
  s_->quiet_close = true;
  close();
}

bool Hid::send_report(const protocol::Report& report, std::size_t length) {
  return _send(std::vector<std::uint8_t>(report.begin(), report.begin() + length));
}

bool Hid::_send(const std::vector<std::uint8_t>& data) {
  auto dev = device();
  if (!dev) return false;
  Report report{};
  for (std::size_t i = 0; i < data.size() && i < REPORT_SIZE; ++i) report[i] = data[i];
  if (dev->write(report)) return true;
  s_->out.print("usbhid._send: {} data={}", dev->error(), trace::byte_list(data));
  return false;
}

void Hid::_receive_raw(const std::vector<std::uint8_t>& data) { s_->receive(data); }

void Hid::Shared::receive(const std::vector<std::uint8_t>& data) {
  // A timed-out read hands over nothing; anything short of a report is no report.
  auto report = protocol::parse_input_report(data);
  if (!report) return;
  using Kind = protocol::InputReport::Kind;
  switch (report->kind) {
    case Kind::data:
      rx_queue.put(std::move(report->data));
      return;
    case Kind::version: {
      std::lock_guard lock(mutex);
      version = report->version;
      ++version_replies;
      break;
    }
    case Kind::cookie: {
      std::lock_guard lock(mutex);
      received_cookie = report->cookie;
      ++cookie_replies;
      break;
    }
    case Kind::overrun:
      out.line("Buffer overrun!! " + shown_text(report->data));
      return;
    case Kind::unknown:
      return;
  }
  changed.notify_all();
}

}  // namespace communication
