// The converter served on a loopback TCP port (for Windows programs under
// wine): the same stream of reports as on the Unix-domain socket, reached
// through the host's simulator backend by VELMOR_SIMULATOR=tcp:127.0.0.1:PORT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "communication/sim_socket.h"
#include "protocol/converter.h"
#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;
namespace wire = communication::sim_socket;

// Checks the converter on a loopback TCP port at three levels. The text helpers are tried on
// tables of addresses and simulator lists, then a server inside the test process carries a cookie
// exchange, an echo and an unplug. Where VELMOR_UNIT_SIM is defined, the separate program is
// started as a child and its printed address is used to reach it. Port 0 is asked for when
// serving, so the tests take the real address from the server or from the program's output before
// connecting.
TEST(SimTcp, AddressesAndListsOfSimulators) {
  struct Address {
    const char* text;
    bool any_port;
    int port;  // -1: refused
  } addresses[] = {
      {"127.0.0.1:5000", false, 5000}, {"127.0.0.1:65535", false, 65535}, {"127.0.0.1:0", true, 0},
      {"127.0.0.1:0", false, -1},      {"127.0.0.1:65536", true, -1},     {"127.0.0.1:", true, -1},
      {"127.0.0.1:50x", true, -1},     {"0.0.0.0:5000", true, -1},        {"192.168.1.2:5000", true, -1},
      {"localhost:5000", true, -1},    {"127.0.0.10:5000", true, -1},     {"127.0.0.1", true, -1},
  };
  for (const auto& a : addresses) {
    auto parsed = wire::parse_tcp_address(a.text, a.any_port);
    EXPECT_EQ(parsed ? parsed->port : -1, a.port) << a.text;
  }

  struct List {
    const char* value;
    std::vector<std::string> entries;
  } lists[] = {
      {"/run/a.sock:tcp:127.0.0.1:5000:/run/b", {"/run/a.sock", "tcp:127.0.0.1:5000", "/run/b"}},
      {"tcp:127.0.0.1:5000:tcp:127.0.0.1:5001", {"tcp:127.0.0.1:5000", "tcp:127.0.0.1:5001"}},
      {"::units::", {"units"}},
      {"tcp:127.0.0.1", {"tcp:127.0.0.1"}},
  };
  for (const auto& l : lists) EXPECT_EQ(wire::split_simulators(l.value), l.entries) << l.value;
  EXPECT_EQ(wire::tcp_entry("tcp:127.0.0.1:5000"), (wire::TcpAddress{5000}));
  EXPECT_FALSE(wire::tcp_entry("tcp:127.0.0.1"));
  EXPECT_FALSE(wire::tcp_entry("/run/tcp:127.0.0.1:5000"));
}

// Listing, opening, both directions and the unplug, as on the socket; a
// port nobody serves and an unplugged converter give nothing.
TEST(SimTcp, ServesTheConverterOnALoopbackPort) {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  cfg.serial = "T-1";
  sim::Unit unit(cfg);
  sim::SocketServer server(unit, wire::TcpAddress{0});
  ASSERT_TRUE(server.listening()) << server.error();
  const std::string address = server.address();
  ASSERT_TRUE(wire::tcp_entry(address)) << address;

  // The socket path listed first does not exist; the exact list expected below shows that it adds
  // no device and does not hide the TCP entry behind it.
  auto access = communication::make_socket_access("/nonexistent/unit.sock:" + address);
  EXPECT_EQ(access->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID),
            (std::vector<communication::HidDeviceInfo>{{address, "T-1"}}));
  EXPECT_FALSE(access->open(protocol::VENDOR_ID, 0x0001));

  RawHost host(access->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
  host.set_speed(250000);
  std::string sent;
  for (int i = 0; i < 500; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  host.write_text(sent);
  EXPECT_TRUE(host.wait_text(sent, 5.0));
  // Equality also rules out stray bytes before or after the awaited text.
  EXPECT_EQ(host.text, sent);

  unit.unplug();
  host.drain(1.0);
  EXPECT_TRUE(host.gone);
  EXPECT_FALSE(access->open_path(address));
  unit.plug();
  EXPECT_TRUE(access->open_path(address));

  // Once its server has gone, a port finds nothing.
  std::string gone;
  {
    // The inner scope destroys this server, while its address outlives it in the outer string.
    sim::SocketServer other(unit, wire::TcpAddress{0});
    gone = other.address();
  }
  EXPECT_FALSE(communication::make_socket_access(gone)->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));
}

#ifdef VELMOR_UNIT_SIM
// The program: --tcp 127.0.0.1:0 names the port it took in its output, and
// serves there until SIGTERM; any other host is refused.
TEST(SimTcp, ProgramServesOnTheLoopbackPortItNames) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--tcp", "127.0.0.1:0", "--serial", "T-2", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::FILE* lines = ::fdopen(out[0], "r");
  ASSERT_TRUE(lines);
  std::string address;
  char buf[512];
  // Ends at the first line naming an address, or at end of file if the child exits early. The
  // latter works only because the parent has closed its own copy of the write end.
  while (address.empty() && std::fgets(buf, sizeof buf, lines)) {
    std::string line(buf);
    auto at = line.find(" on tcp:");
    if (at != std::string::npos) address = line.substr(at + 4, line.find_last_not_of("\n") - at - 3);
  }
  ASSERT_TRUE(wire::tcp_entry(address)) << address;
  EXPECT_NE(wire::tcp_entry(address)->port, 0);
  EXPECT_EQ(communication::make_socket_access(address)->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID),
            (std::vector<communication::HidDeviceInfo>{{address, "T-2"}}));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with 0 is required, so death by the signal itself would fail here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closed only after the child has ended, so that its last output still has a reader; this also
  // closes out[0].
  std::fclose(lines);

  for (const char* refused : {"0.0.0.0:5000", "192.168.1.2:5000", "127.0.0.1:70000"}) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--tcp", refused, nullptr);
      ::_exit(127);
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 2 tells a refused address from 127, which the child returns when the program cannot
    // be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << refused;
  }
}
#endif

}  // namespace
