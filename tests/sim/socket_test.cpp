// The converter served on a local socket, reached through the host's socket
// backend; and the velmor-unit-sim program around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-sim-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::unique_ptr<communication::HidDevice> open_socket(const fs::path& sock) {
  return communication::make_socket_access(sock.string())->open(protocol::VENDOR_ID, protocol::PRODUCT_ID);
}

TEST(SimSocket, EchoBothWaysFromTwoThreads) {
  TempDir dir;
  auto sock = dir.path / "unit.sock";
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  sim::Unit unit(cfg);
  sim::SocketServer server(unit, sock.string());
  ASSERT_TRUE(server.listening()) << server.error();
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::group_all, fs::perms::none);

  auto wrong = communication::make_socket_access(sock.string())->open(protocol::VENDOR_ID, 0x0001);
  EXPECT_FALSE(wrong);

  RawHost host(open_socket(sock));
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
  host.set_speed(250000);

  // One thread writes while this one reads, as the port's caller and its reader thread do.
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] { host.write_text(sent); });
  bool all = host.wait_text(sent, 5.0);
  writer.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(host.text, sent);
}

TEST(SimSocket, UnplugClosesConnectionsAndNoConverterMeansNoOpen) {
  TempDir dir;
  auto sock = dir.path / "unit.sock";
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  sim::Unit unit(cfg);
  sim::SocketServer server(unit, sock.string());
  ASSERT_TRUE(server.listening()) << server.error();

  RawHost host(open_socket(sock));
  ASSERT_TRUE(host.ok());
  unit.unplug();
  host.drain(1.0);
  EXPECT_TRUE(host.gone);
  EXPECT_FALSE(host.send({0xF1}));
  EXPECT_FALSE(open_socket(sock));

  unit.plug();
  EXPECT_TRUE(open_socket(sock));
  EXPECT_FALSE(open_socket(dir.path / "nobody.sock"));
}

TEST(SimSocket, TakesOverOnlyAStaleSocket) {
  TempDir dir;
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  sim::Unit unit(cfg);

  auto file = dir.path / "plain";
  std::ofstream(file) << "keep me";
  {
    sim::SocketServer server(unit, file.string());
    EXPECT_FALSE(server.listening());
  }
  EXPECT_TRUE(fs::is_regular_file(file));

  auto sock = dir.path / "unit.sock";
  {
    sim::SocketServer first(unit, sock.string());
    ASSERT_TRUE(first.listening());
    sim::SocketServer second(unit, sock.string());
    EXPECT_FALSE(second.listening()) << "a live simulator's socket was taken over";
  }
  // A socket file left behind by a simulator that is gone.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  sim::SocketServer server(unit, sock.string());
  EXPECT_TRUE(server.listening()) << server.error();
}

#ifdef VELMOR_UNIT_SIM
// The program: serves, ends on SIGTERM, and leaves its flash as Intel HEX.
TEST(SimSocket, ProgramServesAndWritesItsFlashOnSigterm) {
  TempDir dir;
  auto sock = dir.path / "unit.sock", in = dir.path / "in.hex", out = dir.path / "out.hex";
  std::ofstream(in) << ":020000040000FA\n:04060000EF10F00304\n:00000001FF\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--socket", sock.c_str(), "--flash-in", in.c_str(), "--flash-out",
            out.c_str(), "--start-window", "0.1", nullptr);
    ::_exit(127);
  }
  std::unique_ptr<communication::HidDevice> dev;
  for (int i = 0; i < 100 && !dev; ++i) {
    dev = open_socket(sock);
    if (!dev) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dev);
  dev.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(sock));

  std::ifstream hex(out);
  std::string all((std::istreambuf_iterator<char>(hex)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(":10060000EF10F003FFFFFFFFFFFFFFFFFFFFFFFF"), std::string::npos) << all.substr(0, 400);
  EXPECT_TRUE(all.ends_with(":00000001FF\n"));
}
#endif

}  // namespace
