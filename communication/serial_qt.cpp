// The Qt SerialPort backend. Each device is driven from the thread that
// opened it with Qt's blocking waitFor calls; no event loop runs for it.

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <chrono>

#include "communication/serial_access.h"
#include "communication/serial_platform.h"
#include "util/clock.h"

#ifdef Q_OS_UNIX
#include <poll.h>
#include <termios.h>
#endif

namespace communication {
namespace {

// QSerialPort asks the thread's event dispatcher to watch the port. A thread
// without one (a plain std::thread, or any thread when no QCoreApplication
// exists) gets a warning per open and write, although the blocking waits that
// this backend uses do not need the dispatcher. Only that warning is dropped;
// every other message goes to the handler that was there before.
constexpr const char* NO_DISPATCHER_WARNING = "QSocketNotifier: Can only be used with threads started with QThread";
// Atomic: another thread may log while the filter is being installed.
std::atomic<QtMessageHandler> previous_handler{nullptr};

void message_filter(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text == QLatin1String(NO_DISPATCHER_WARNING)) return;
  if (QtMessageHandler previous = previous_handler.load()) previous(type, context, text);
}

void quieten_dispatcher_warning() {
  static std::once_flag once;
  std::call_once(once, [] { previous_handler = qInstallMessageHandler(message_filter); });
}

int milliseconds_up(double seconds) { return seconds > 0 ? static_cast<int>(std::ceil(seconds * 1000.0)) : 0; }

std::string text(const QString& s) { return s.toStdString(); }

class QtSerialDevice : public SerialDevice {
 public:
  QtSerialDevice(std::unique_ptr<QSerialPort> port, int baudrate) : port_(std::move(port)), baudrate_(baudrate) {}
  ~QtSerialDevice() override { close(); }

  bool set_baudrate(int baudrate) override {
    // A request written just before (the run request, at the bootloader's
    // speed) must leave the adapter at the speed it was written at: let the
    // system send it, then give the adapter's own buffer a moment. A new
    // speed set under bytes still on their way garbles them.
    if (written_since_speed_ > 0) settle_output();
    written_since_speed_ = 0;
    port_->clearError();
    if (!port_->setBaudRate(baudrate)) return fail("cannot set the speed");
    baudrate_ = baudrate;
    return true;
  }

  std::optional<std::string> read(std::size_t max, double timeout, ReadUntil until) override {
    if (!port_->isOpen()) {
      fail("read");
      return std::nullopt;
    }
    const double deadline = util::now() + timeout;
    for (;;) {
      auto have = static_cast<std::size_t>(port_->bytesAvailable());
      if (have >= max || (until == ReadUntil::any && have > 0)) break;
      const int ms = milliseconds_up(deadline - util::now());
      port_->clearError();
      if (!port_->waitForReadyRead(ms) && broken()) {
        if (port_->bytesAvailable() > 0) break;  // hand over what came before the failure
        // After a hang-up Qt's error text is whatever errno held last
        // ("Inappropriate ioctl for device"): say what happened instead.
        if (!hung_up()) fail("read");
        return std::nullopt;
      }
      if (static_cast<std::size_t>(port_->bytesAvailable()) == have) {
        // Nothing came: the time limit passed, or the device hung up, which
        // reads as end of file and wakes the wait at once, with or without
        // an error depending on the Qt version. Looping on would spin.
        if (hung_up()) {
          if (have > 0) break;
          return std::nullopt;
        }
        break;
      }
      if (ms == 0) break;  // the last look, once the time limit has passed
    }
    QByteArray data = port_->read(static_cast<qint64>(max));
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
  }

  bool write(std::string_view bytes) override {
    if (!port_->isOpen()) return fail("write");
    if (bytes.empty()) return true;
    port_->clearError();
    if (port_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
      return fail("write");
    written_since_speed_ += bytes.size();
    // With flow control off a UART drains at its own pace; twice the wire
    // time plus a second is far beyond that, and stops a device that takes
    // nothing (a pseudo-terminal nobody reads) from blocking the caller for ever.
    const double deadline = util::now() + 1.0 + 2.0 * 10.0 * static_cast<double>(bytes.size()) / baudrate_;
    while (port_->bytesToWrite() > 0) {
      const int ms = milliseconds_up(deadline - util::now());
      port_->clearError();
      if (!port_->waitForBytesWritten(ms)) {
        if (broken()) return fail("write");
        if (ms == 0) {
          port_->clear(QSerialPort::Output);  // a stale tail must not go out with the next write
          error_ = fmt::format("{}: write: the device took no bytes within the time limit", name());
          return false;
        }
      }
    }
    return true;
  }

  void close() override {
    if (port_->isOpen()) port_->close();
  }

  std::string error() const override { return error_; }
  bool gone() const override { return gone_; }

  bool hung_up() override {
    if (!gone_ && port_->isOpen() && system_says_hung_up()) {
      gone_ = true;
      error_ = fmt::format("{}: read: the device hung up", name());
    }
    return gone_;
  }

  bool set_modem_lines(bool dtr, bool rts) override {
    port_->clearError();
    const bool dtr_set = port_->setDataTerminalReady(dtr);
    const bool rts_set = port_->setRequestToSend(rts);
    return dtr_set && rts_set ? true : fail("set DTR/RTS");
  }

 private:
  bool broken() const {
    auto e = port_->error();
    return e != QSerialPort::NoError && e != QSerialPort::TimeoutError;
  }

  bool fail(std::string_view what) {
    switch (port_->error()) {
      case QSerialPort::ResourceError:
      case QSerialPort::ReadError:
      case QSerialPort::WriteError:
        gone_ = true;
        break;
      default:
        break;
    }
    error_ = fmt::format("{}: {}: {}", name(), what, port_->isOpen() ? text(port_->errorString()) : "port is closed");
    return false;
  }

  std::string name() const { return text(port_->portName()); }

  // The system's output queue emptied, then the wire time of what was
  // written at this speed and a few milliseconds for the adapter: no longer,
  // since the unit answers a run request at the new speed soon after.
  void settle_output() {
#ifdef Q_OS_UNIX
    ::tcdrain(static_cast<int>(port_->handle()));
#endif
    const double wire = 10.0 * static_cast<double>(std::min<std::size_t>(written_since_speed_, 64)) / baudrate_;
    std::this_thread::sleep_for(std::chrono::duration<double>(wire + 0.003));
  }

#ifdef Q_OS_UNIX
  bool system_says_hung_up() const {
    pollfd p{static_cast<int>(port_->handle()), POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
#else
  // Windows reports a pulled adapter as a resource error of its own.
  bool system_says_hung_up() const { return false; }
#endif

  std::unique_ptr<QSerialPort> port_;
  int baudrate_;
  std::string error_;
  bool gone_ = false;
  std::size_t written_since_speed_ = 0;  // bytes written at the present speed
};

// Qt says "permission error" both for a port another program holds (its
// lock file, or the exclusive open of the tty) and for a port this user may
// not open; the two call for different steps.
SerialOpenResult refused(const std::string& device, const std::string& why) {
  SerialOpenResult result;
  auto holder = serial_platform::port_holder(device);
  const bool locked = why.find("locking") != std::string::npos;
  const bool busy = why.find("busy") != std::string::npos || why.find("in use") != std::string::npos;
  if (holder || locked || busy) {
    result.held = true;
    result.error = fmt::format("{} is held by another program{}; close it and try again", device,
                               holder ? ": " + *holder : std::string());
    return result;
  }
  result.denied = true;
  result.error = fmt::format("{}: {} (this user may not open the port: on Linux, join the group that owns it, "
                             "often dialout)",
                             device, why);
  return result;
}

class QtSerialAccess : public SerialAccess {
 public:
  std::vector<SerialPortInfo> list_ports() override {
    std::vector<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
      std::string description = text(info.description());
      ports.push_back({serial_platform::device_name(info), description.empty() ? "n/a" : description,
                       serial_platform::hardware_id(info)});
    }
    return ports;
  }

  SerialOpenResult open(const std::string& device, const SerialSettings& settings) override {
    if (settings.dsrdtr) return {nullptr, fmt::format("{}: DSR/DTR flow control is not offered", device)};
    if (settings.rtscts && settings.xonxoff)
      return {nullptr, fmt::format("{}: RTS/CTS and XON/XOFF flow control cannot both be on", device)};
    quieten_dispatcher_warning();
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QString::fromStdString(device));
    port->setBaudRate(settings.baudrate);
    port->setFlowControl(settings.rtscts    ? QSerialPort::HardwareControl
                         : settings.xonxoff ? QSerialPort::SoftwareControl
                                            : QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
      if (port->error() == QSerialPort::UnsupportedOperationError)
        return {nullptr, fmt::format("{} is not a serial device ({})", device, text(port->errorString()))};
      if (port->error() == QSerialPort::PermissionError) return refused(device, text(port->errorString()));
      return {nullptr, fmt::format("{}: {}", device, text(port->errorString()))};
    }
    return {std::make_unique<QtSerialDevice>(std::move(port), settings.baudrate), {}};
  }

  bool may_be_present(const std::string& device) override {
    // A path names a device node that goes with its adapter; COM5 is no path.
    if (device.empty() || device.front() != '/') return !device.empty();
    std::error_code ec;
    return std::filesystem::exists(device, ec);
  }
};

}  // namespace

std::shared_ptr<SerialAccess> make_qt_serial_access() { return std::make_shared<QtSerialAccess>(); }

}  // namespace communication
