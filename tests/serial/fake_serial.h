#pragma once
// A serial backend with no device behind it: a test lists the ports it
// likes, puts bytes where a read will find them and sees every call the port
// makes. Reads never wait; they hand over what has "arrived".

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "communication/serial_access.h"

namespace test {

struct FakeSerialState {
  std::string incoming;  // arrived, not yet read
  std::string written;
  std::vector<int> baudrates;
  std::vector<double> read_timeouts;
  int calls = 0;      // reads, writes and speed changes: the port's traffic
  bool gone = false;  // every read and write fails from now on
  // The system says the device hung up; reads still answer "nothing" at
  // once and without an error, as Qt 6.5 and later do at end of file.
  bool hung_up = false;
  bool closed = false;
  std::vector<std::pair<bool, bool>> modem_lines;  // DTR, RTS, as set
  bool refuse_modem_lines = false;
};

class FakeSerialDevice : public communication::SerialDevice {
 public:
  explicit FakeSerialDevice(std::shared_ptr<FakeSerialState> s) : s_(std::move(s)) {}

  bool set_baudrate(int baudrate) override {
    ++s_->calls;
    s_->baudrates.push_back(baudrate);
    return !s_->gone;
  }
  std::optional<std::string> read(std::size_t max, double timeout, communication::ReadUntil) override {
    ++s_->calls;
    s_->read_timeouts.push_back(timeout);
    if (s_->gone) return std::nullopt;
    std::string out = s_->incoming.substr(0, max);
    s_->incoming.erase(0, out.size());
    return out;
  }
  bool write(std::string_view bytes) override {
    ++s_->calls;
    if (s_->gone) return false;
    s_->written += bytes;
    return true;
  }
  void close() override { s_->closed = true; }
  std::string error() const override {
    if (s_->hung_up) return "fake: hung up";
    if (s_->refuse_modem_lines) return "fake: lines refused";
    return s_->gone ? "fake: device unplugged" : "";
  }
  bool gone() const override { return s_->gone || s_->hung_up; }
  bool hung_up() override { return s_->hung_up; }
  bool set_modem_lines(bool dtr, bool rts) override {
    s_->modem_lines.emplace_back(dtr, rts);
    return !s_->refuse_modem_lines;
  }

 private:
  std::shared_ptr<FakeSerialState> s_;
};

class FakeSerialAccess : public communication::SerialAccess {
 public:
  std::vector<communication::SerialPortInfo> ports;
  std::string refusal;  // when set, every open fails with it
  int refusals_left = 0;  // so many opens fail (with "fake: no such device") before one succeeds
  std::vector<std::pair<std::string, communication::SerialSettings>> opened;
  std::shared_ptr<FakeSerialState> state = std::make_shared<FakeSerialState>();

  std::vector<communication::SerialPortInfo> list_ports() override { return ports; }
  communication::SerialOpenResult open(const std::string& device,
                                       const communication::SerialSettings& settings) override {
    opened.emplace_back(device, settings);
    if (!refusal.empty()) return {nullptr, refusal};
    if (refusals_left > 0) {
      --refusals_left;
      return {nullptr, device + ": fake: no such device"};
    }
    return {std::make_unique<FakeSerialDevice>(state), {}};
  }
};

}  // namespace test
