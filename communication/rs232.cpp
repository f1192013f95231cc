#include "communication/rs232.h"

#include <algorithm>
#include <cctype>

#include "util/clock.h"
#include "util/trace.h"

namespace communication {
namespace {

const std::string STARS(80, '*');
constexpr double BAUDRATE_PAUSE = 0.1;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool is_ftdi_adapter(std::string_view hwid) {
  return hwid == FTDI_WINDOWS_HWID || hwid.find(FTDI_USB_IDS) != std::string_view::npos;
}

bool device_name_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      // Compare the numbers by value: leading zeros off, then length, then digits.
      std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal by value (COM01, COM1): any fixed order
}

Rs232::Opened Rs232::open(const std::string& device, std::shared_ptr<SerialAccess> access, trace::Tracer out,
                          std::shared_ptr<util::Clock> clock) {
  if (!access) access = serial_access();
  if (!clock) clock = util::steady_clock();
  out.line(STARS);
  out.line("Comports found on this computer:\n");

  std::vector<SerialPortInfo> ports = access->list_ports();
  if (!device.empty() && std::none_of(ports.begin(), ports.end(), [&](const auto& p) { return p.device == device; }))
    ports.push_back({device, "n/a", "n/a"});
  std::stable_sort(ports.begin(), ports.end(),
                   [](const auto& a, const auto& b) { return device_name_less(a.device, b.device); });

  bool chosen = false;
  std::string name;
  for (const SerialPortInfo& p : ports) {
    if (!chosen && (device.empty() ? is_ftdi_adapter(p.hwid) : p.device == device)) {
      chosen = true;
      name = p.device;
      out.print("{:<12} {:<5} {}", "---USING--->", p.device, p.description);
    } else {
      out.print("{:12} {:<5} {} '{}'", "", p.device, p.description, p.hwid);
    }
  }
  out.line();
  out.print("Using port:  {}", name);
  out.line(STARS);

  std::string error;
  bool held = false, denied = false;
  if (!chosen) {
    error = fmt::format("no FTDI adapter (USB id {}) found", FTDI_USB_IDS);
  } else {
    SerialOpenResult opened = access->open(name, SerialSettings{RS232_OPEN_BAUDRATE, false, false, false});
    if (opened.device) {
      // Some adapters power the far side's level shifter from DTR, and some
      // units hold off while RTS is low: set both the same way everywhere.
      const bool lines = opened.device->set_modem_lines(true, true);
      out.print("rs232: DTR on, RTS on{}", lines ? "" : " refused: " + opened.device->error());
      return {std::unique_ptr<Rs232>(new Rs232(std::move(opened.device), name, out, std::move(clock))), {}};
    }
    error = opened.error;
    held = opened.held;
    denied = opened.denied;
  }
  out.print("I/O Error:  {}", error);
  out.line();
  return {nullptr, error, held, denied};
}

Rs232::Rs232(std::unique_ptr<SerialDevice> device, std::string name, trace::Tracer out,
             std::shared_ptr<util::Clock> clock)
    : port(std::move(device)), name_(std::move(name)), out_(std::move(out)), clock_(std::move(clock)) {}

Rs232::~Rs232() = default;

bool Rs232::isconnected() { return state_ != State::lost && !write_lost_; }

bool Rs232::get_version() { return false; }

void Rs232::release() {}

void Rs232::set_baudrate(int baudrate) {
  clock_->sleep(BAUDRATE_PAUSE);
  set_baudrate_now(baudrate);
}

void Rs232::set_baudrate_now(int baudrate) {
  out_.print("rs232_baud:{}", baudrate);
  if (state_ != State::open) return;
  if (!port->set_baudrate(baudrate)) note_failure("set_baudrate");
}

bool Rs232::write(std::string_view text) {
  if (state_ != State::open) {
    write_lost_ = true;
    return false;
  }
  if (text.empty()) return true;
  if (port->write(text)) return true;
  note_failure("write");
  write_lost_ = true;
  return false;
}

std::string Rs232::read(std::size_t length, double timeout) { return receive(length, timeout, ReadUntil::full); }

std::string Rs232::read_some(std::size_t length, double timeout) { return receive(length, timeout, ReadUntil::any); }

std::string Rs232::receive(std::size_t length, double timeout, ReadUntil until) {
  timeout_ = timeout;
  if (state_ != State::open) {
    // Nothing will come; sitting out the limit keeps a caller that polls in
    // a loop from spinning.
    clock_->sleep(timeout);
    return {};
  }
  const double start = clock_->now();
  std::optional<std::string> got = port->read(length, timeout, until);
  if (!got) {
    note_failure("read");
    return {};
  }
  if (got->empty() && timeout > 0) {
    const double left = start + timeout - clock_->now();
    if (left <= 0) return {};
    // Back at once with nothing and no error: how a hung-up device reads
    // on some systems. Ask; and if it is still there, sit out the rest of
    // the limit, so that a caller polling in a loop does not spin.
    if (port->hung_up()) {
      note_failure("read");
      return {};
    }
    clock_->sleep(left);
  }
  return std::move(*got);
}

void Rs232::note_failure(std::string_view operation) {
  out_.print("rs232.{}: {}", operation, port->error());
  if (port->gone()) {
    state_ = State::lost;
    out_.print("rs232: {} is gone", name_);
  }
}

void Rs232::close() {
  if (state_ == State::closed) return;
  port->close();
  // A lost port stays reported as lost.
  if (state_ == State::open) state_ = State::closed;
}

}  // namespace communication
