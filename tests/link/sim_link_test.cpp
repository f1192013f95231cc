// The link end to end: the velmor-unit-sim program, its socket, the host's
// socket backend, the converter port and the link layer's framed exchange.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bootloader/msg.h"
#include "communication/hid_access.h"
#include "communication/usbhid.h"
#include "util/clock.h"
#include "util/trace.h"
#include "tests/sim/sim_output.h"

namespace fs = std::filesystem;

namespace {

// Runs velmor-unit-sim with an echo peer at 250,000 baud until the test ends.
class SimProcess {
 public:
  explicit SimProcess(const fs::path& socket) : socket_(socket) {
    pid_ = fork();
    if (pid_ == 0) {
      said_.redirect();
      execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--socket", socket.c_str(), "--echo", "--echo-baudrate", "250000",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    said_.start();
    said_.serving();
  }
  ~SimProcess() { stop(); }
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  fs::path socket_;
  testing_support::SimOutput said_;
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace

TEST(SimLink, ClaimSetSpeedAndFramedExchangeThroughTheSimulatorProgram) {
  fs::path dir = fs::temp_directory_path() / fmt::format("velmor-link-{}", getpid());
  fs::create_directories(dir);
  fs::path socket = dir / "unit.sock";
  SimProcess sim(socket);
  ASSERT_TRUE(fs::exists(socket));

  communication::set_hid_access(communication::make_socket_access(socket.string()));
  trace::Capture cap;
  msg::Link link;
  ASSERT_TRUE(msg::open(link, {}));
  ASSERT_TRUE(msg::is_connected(link));
  ASSERT_TRUE(link.comport->writes_need_claim());
  EXPECT_TRUE(link.comport->claimed());

  // At a speed the echo does not run at, what comes back is not the frame:
  // as many bytes, garbled. Once they are all in, nothing more is on its way.
  msg::set_baudrate(link, 4800);
  msg::Bytes request{0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x0F, 0x05};
  const std::string frame = msg::to_text(msg::_create_frame(request));
  msg::write_raw(link, frame);
  const std::string garbled = msg::read_raw(link, frame.size(), 10.0);
  EXPECT_EQ(garbled.size(), frame.size());
  EXPECT_NE(garbled, frame);

  msg::set_baudrate(link, 250000);
  // A frame echoed back is a valid reply carrying the request's own payload.
  msg::Bytes big(1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (const auto& payload : {request, big}) {
    double t0 = util::now();
    auto reply = msg::send(link, payload, 3.0);
    ASSERT_TRUE(reply) << cap.text();
    EXPECT_EQ(*reply, payload);
    // The echo sends back while it receives, so the exchange costs at least
    // the frame's time on the 250,000 baud UART: 10 bit times a byte.
    double wire = msg::_create_frame(payload).size() * 10 / 250000.0;
    EXPECT_GE(util::now() - t0, wire * 0.9);
  }

  msg::release(link);
  msg::close(link);
  EXPECT_FALSE(msg::is_connected(link));
  EXPECT_TRUE(cap.contains("usbhid: released the cookie."));
  communication::set_hid_access(nullptr);
  link.comport.reset();
  EXPECT_EQ(sim.stop(), 0);  // ends cleanly on SIGTERM
  fs::remove_all(dir);
}
