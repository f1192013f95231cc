// The converter served on a local socket, reached through the host's socket
// backend; and the velmor-unit-sim program around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <thread>

#include "communication/sim_socket.h"
#include "communication/sim_socket_posix.h"
#include "protocol/converter.h"
#include "tests/sim/raw_host.h"
#include "tests/sim/sim_output.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;

// A fresh folder for each test, removed with everything in it. Tests declare it first, so it is
// destroyed last, after the servers and devices that use paths inside it.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-sim-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a constant
    // string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Opens the way the host program does, through the socket backend. The result is null when no
// matching converter answers, and several tests use it simply as a yes or no.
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

  // A server is listening at this path, so the refusal can only come from the product ID.
  auto wrong = communication::make_socket_access(sock.string())->open(protocol::VENDOR_ID, 0x0001);
  EXPECT_FALSE(wrong);

  RawHost host(open_socket(sock));
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
  host.set_speed(250000);

  // One thread writes while this one reads, as the port's caller and its reader thread do.
  std::string sent;
  // The repeating alphabet makes lost or reordered bytes visible. 2000 bytes take 33 reports: 32
  // full ones of 62 and a last one of 16.
  for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  // write_text() touches only the device, while wait_text() also changes the host's text and
  // flags, so the device is all the two threads share.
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
  // Returns as soon as the device is found gone; the full second is only the upper limit.
  host.drain(1.0);
  EXPECT_TRUE(host.gone);
  EXPECT_FALSE(host.send({0xF1}));
  // The server is still running here, so this shows that an unplugged converter cannot be opened
  // even though its socket exists.
  EXPECT_FALSE(open_socket(sock));

  unit.plug();
  // The same server serves again after plug(), without being built anew.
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
  // Checked after the server is gone, so neither a failed start nor the destructor may remove a
  // file that is not its own.
  EXPECT_TRUE(fs::is_regular_file(file));

  auto sock = dir.path / "unit.sock";
  {
    sim::SocketServer first(unit, sock.string());
    ASSERT_TRUE(first.listening());
    // Both servers are alive at once, so the second finds a listener at the path and must leave it
    // alone.
    sim::SocketServer second(unit, sock.string());
    EXPECT_FALSE(second.listening()) << "a live simulator's socket was taken over";
  }
  // A socket file left behind by a simulator that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // bind() fails if the path exists, so this also shows that the first server removed its socket
  // file. Closing a bound socket leaves the file behind with nobody listening, which is the stale
  // state wanted here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  sim::SocketServer server(unit, sock.string());
  EXPECT_TRUE(server.listening()) << server.error();
}

// Several converters at once: a folder of sockets in name order, or a list
// separated by ':'; only plugged-in converters count, each with its serial number.
TEST(SimSocket, SeveralConvertersByFolderOrList) {
  TempDir dir;
  auto unit_with = [](std::string serial) {
    sim::UnitConfig cfg;
    cfg.echo_peer = true;
    cfg.serial = std::move(serial);
    return std::make_unique<sim::Unit>(cfg);
  };
  auto a = unit_with("A"), b = unit_with("B"), c = unit_with("C");
  // Compared character by character, unit-10 would come before unit-2. The folder case expects
  // unit-2 first, so the numbers in the names are ordered by value.
  const auto pa = (dir.path / "unit-10.sock").string(), pb = (dir.path / "unit-2.sock").string(),
             pc = (dir.path / "unit-3.sock").string();
  sim::SocketServer sa(*a, pa), sb(*b, pb), sc(*c, pc);
  ASSERT_TRUE(sa.listening() && sb.listening() && sc.listening());
  // Its server keeps listening, so the listing has to leave this one out because it is unplugged,
  // not because its socket is missing.
  c->unplug();
  std::ofstream(dir.path / "notes.txt") << "not a socket";

  using Info = communication::HidDeviceInfo;
  const auto ids = std::pair{protocol::VENDOR_ID, protocol::PRODUCT_ID};
  // The folder case also has to skip notes.txt. The list case keeps the order given, not the
  // sorted one, and passes over both the empty entry in '::' and the unplugged unit.
  struct Case {
    std::string sockets;
    std::vector<Info> listed;
  } cases[] = {
      {dir.path.string(), {{pb, "B"}, {pa, "A"}}},
      {pa + ":" + pc + "::" + pb, {{pa, "A"}, {pb, "B"}}},
  };
  for (const auto& k : cases) {
    auto access = communication::make_socket_access(k.sockets);
    EXPECT_EQ(access->enumerate(ids.first, ids.second), k.listed) << k.sockets;
    EXPECT_TRUE(access->enumerate(ids.first, 0x0001).empty());
    // open() takes the first listed: its unit is the one claimed.
    RawHost first(access->open(ids.first, ids.second));
    ASSERT_TRUE(first.ok());
    // The last byte is the first letter of the serial number, 'B' for the folder and 'A' for the
    // list, so the claim shows which unit was reached.
    const sim::Cookie me{9, 9, 9, static_cast<std::uint8_t>(k.listed[0].serial[0])};
    EXPECT_EQ(first.cookie(me), me);
    // Asks the unit object directly, so a reply from the wrong converter cannot pass.
    EXPECT_EQ((k.listed[0].path == pa ? *a : *b).cookie_holder(), me);
  }
  auto access = communication::make_socket_access(dir.path.string());
  RawHost host(access->open_path(pb));
  ASSERT_TRUE(host.ok());
  // The earlier connection has closed, but the claim belongs to the unit and outlives it, so a new
  // cookie is answered with the old holder.
  EXPECT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{9, 9, 9, 'B'}));  // B's claim from above
  EXPECT_FALSE(access->open_path(pc));

  // A unit without a serial number greets without one; every hello is one whole block.
  namespace wire = communication::sim_socket;
  for (std::string serial : {std::string(), std::string("VS-1"), std::string(80, 'x')}) {
    auto block = wire::make_hello(ids.first, ids.second, serial);
    ASSERT_EQ(block.size(), wire::REPORT_BYTES);
    auto hello = wire::parse_hello(block.data(), block.size());
    ASSERT_TRUE(hello);
    // A serial number longer than MAX_SERIAL is cut to fit the block; shorter ones, the empty one
    // included, come back unchanged.
    EXPECT_EQ(hello->serial, serial.substr(0, wire::MAX_SERIAL));
    EXPECT_FALSE(wire::parse_hello(block.data(), block.size() - 1));
  }
}

// The wire is a byte stream: a report may come in pieces, and only a whole
// one is taken; a peer that hangs up in the middle of one has gone.
TEST(SimSocket, ReportsAreCutWholeOutOfTheStream) {
  namespace wire = communication::sim_socket;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::uint8_t two[2 * wire::REPORT_BYTES];
  // Every byte differs from its neighbours, so a report cut at the wrong place would not compare
  // equal.
  for (std::size_t i = 0; i < sizeof two; ++i) two[i] = static_cast<std::uint8_t>(i);
  wire::ReportReader reader;
  std::uint8_t got[wire::REPORT_BYTES];

  ASSERT_EQ(::send(sv[0], two, 20, 0), 20);
  // With a zero timeout the reader keeps the 20 bytes and says to try again; they count as pending
  // until the rest arrives.
  EXPECT_EQ(reader.read(sv[1], got, 0), wire::Io::again);
  EXPECT_EQ(reader.pending(), 20u);
  // 20 + 74 = 94 bytes have now been sent: one whole report of 64 and 30 bytes of the next, the
  // pending count expected below.
  ASSERT_EQ(::send(sv[0], two + 20, 44 + 30, 0), 74);  // the rest of the first and a piece of the second
  ASSERT_EQ(reader.read(sv[1], got, 1000), wire::Io::done);
  EXPECT_TRUE(std::equal(got, got + sizeof got, two));
  EXPECT_EQ(reader.read(sv[1], got, 0), wire::Io::again);
  EXPECT_EQ(reader.pending(), 30u);
  ::close(sv[0]);
  // The 30 leftover bytes are not handed out as a report; the hang-up is reported instead.
  EXPECT_EQ(reader.read(sv[1], got, 1000), wire::Io::closed);
  ::close(sv[1]);
}

// The host's backend against a bare server: a report sent in two pieces is
// read once, whole; half a report and then a hang-up is an unplug.
TEST(SimSocket, HostReadsWholeReportsAndTakesAHalfOneThenCloseAsUnplug) {
  namespace wire = communication::sim_socket;
  TempDir dir;
  auto sock = dir.path / "bare.sock";
  sockaddr_un addr{};
  ASSERT_TRUE(wire::socket_address(sock.string(), addr));
  int listen_fd = wire::stream_socket();
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);
  int conn = -1;
  // The hello has to arrive while open_socket() is busy on this thread, so accepting and greeting
  // run on another. The socket is already listening, so it does not matter which side gets there
  // first.
  std::thread greeter([&] {
    conn = wire::accept_stream(listen_fd);
    auto hello = wire::make_hello(protocol::VENDOR_ID, protocol::PRODUCT_ID, "B1");
    ::send(conn, hello.data(), hello.size(), 0);
  });
  auto dev = open_socket(sock);
  // After the join, conn can be read here without a race.
  greeter.join();
  ASSERT_TRUE(dev);
  ASSERT_GE(conn, 0);

  std::uint8_t report[wire::REPORT_BYTES];
  for (std::size_t i = 0; i < sizeof report; ++i) report[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(::send(conn, report, 25, 0), 25);
  // read() has three outcomes: a report, an empty one when nothing whole has come yet, and no
  // value when the converter is gone. A partial report must give the second.
  auto none = dev->read(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "a piece of a report was taken as one";
  ASSERT_EQ(::send(conn, report + 25, sizeof report - 25, 0), static_cast<ssize_t>(sizeof report - 25));
  auto whole = dev->read(1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::vector<std::uint8_t>(report, report + sizeof report));

  // Output reports go out whole as well.
  communication::Report out{};
  out[0] = 0xF1;
  // Marking the first and last bytes makes a shortened or shifted report show.
  out[63] = 0x5A;
  ASSERT_TRUE(dev->write(out));
  wire::ReportReader reader;
  std::uint8_t sent[wire::REPORT_BYTES];
  ASSERT_EQ(reader.read(conn, sent, 1000), wire::Io::done);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), sent));

  // Ten bytes can never become a report once the connection closes, so the next read must say gone
  // rather than return them or report a timeout.
  ASSERT_EQ(::send(conn, report, 10, 0), 10);
  ::close(conn);
  EXPECT_FALSE(dev->read(1000)) << "half a report then a hang-up must read as the converter gone";
  EXPECT_FALSE(dev->write(out));
  ::close(listen_fd);
}

// The simulator assembles an output report that reaches it in pieces.
TEST(SimSocket, SimulatorTakesAReportSentInPieces) {
  namespace wire = communication::sim_socket;
  TempDir dir;
  auto sock = dir.path / "unit.sock";
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  sim::Unit unit(cfg);
  sim::SocketServer server(unit, sock.string());
  ASSERT_TRUE(server.listening()) << server.error();

  // Connects directly instead of through the host's backend, which would send each report whole.
  int fd = wire::connect_stream(sock.string());
  ASSERT_GE(fd, 0);
  wire::ReportReader reader;
  std::uint8_t block[wire::REPORT_BYTES];
  // The server speaks first: its hello has to be read before any reply can be recognised.
  ASSERT_EQ(reader.read(fd, block, 1000), wire::Io::done);
  ASSERT_TRUE(wire::parse_hello(block, sizeof block));
  auto ask = protocol::version_request();
  // Cuts the request into pieces of 1, 32 and ask.size() - 33 bytes, so even the first byte
  // arrives on its own.
  const std::size_t cuts[] = {0, 1, 33, ask.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    const std::size_t n = cuts[i + 1] - cuts[i];
    ASSERT_EQ(::send(fd, ask.data() + cuts[i], n, 0), static_cast<ssize_t>(n));
  }
  // Other reports may come before the answer and are skipped; 2 seconds without a report, or a
  // closed connection, ends the loop with this still false.
  bool answered = false;
  while (!answered && reader.read(fd, block, 2000) == wire::Io::done) answered = block[0] == protocol::REPORT_VERSION;
  EXPECT_TRUE(answered);
  ::close(fd);
}

#ifdef VELMOR_UNIT_SIM
// The program: serves, ends on SIGTERM, and leaves its flash as Intel HEX.
TEST(SimSocket, ProgramServesAndWritesItsFlashOnSigterm) {
  TempDir dir;
  auto sock = dir.path / "unit.sock", in = dir.path / "in.hex", out = dir.path / "out.hex";
  std::ofstream(in) << ":020000040000FA\n:04060000EF10F00304\n:00000001FF\n";
  // Made before the fork so that both processes hold the pipe: the child writes to it and the
  // parent reads.
  testing_support::SimOutput said;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // If exec fails, the child leaves through _exit(), which runs no destructors; otherwise its copy
  // of dir would delete the folder the parent is still using.
  if (pid == 0) {
    said.redirect();
    ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--socket", sock.c_str(), "--flash-in", in.c_str(), "--flash-out",
            out.c_str(), "--start-window", "0.1", nullptr);
    ::_exit(127);
  }
  said.start();
  // Waits for the simulator's first line instead of sleeping, since connecting sooner could find
  // no socket.
  EXPECT_TRUE(said.serving());
  auto dev = open_socket(sock);
  EXPECT_TRUE(dev);
  dev.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if the signal itself killed the process, so this requires the program to catch SIGTERM
  // and exit on its own.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(sock));

  std::ifstream hex(out);
  std::string all((std::istreambuf_iterator<char>(hex)), std::istreambuf_iterator<char>());
  // The four bytes loaded at 0x0600 come back as a full 16-byte record, the rest of it erased
  // flash.
  EXPECT_NE(all.find(":10060000EF10F003FFFFFFFFFFFFFFFFFFFFFFFF"), std::string::npos) << all.substr(0, 400);
  // The end record comes last, so a file cut short would fail here.
  EXPECT_TRUE(all.ends_with(":00000001FF\n"));
}
#endif

}  // namespace

#ifdef VELMOR_UNIT_SIM
// --units N: a folder of N units with distinct serial numbers.
TEST(SimSocket, ProgramServesSeveralUnits) {
  TempDir dir;
  auto folder = dir.path / "units";
  testing_support::SimOutput said;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    said.redirect();
    ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--units", "3", "--socket", folder.c_str(), "--serial", "VS", nullptr);
    ::_exit(127);
  }
  said.start();
  EXPECT_TRUE(said.serving());
  auto access = communication::make_socket_access(folder.string());
  // Listed while the simulator runs but compared after it has ended, so the child is stopped and
  // reaped before the result is judged.
  const auto listed = access->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<communication::HidDeviceInfo> want;
  for (int i = 1; i <= 3; ++i)
    want.push_back({(folder / ("unit-" + std::to_string(i) + ".sock")).string(), "VS-" + std::to_string(i)});
  // Compares order as well as content: unit-1 to unit-3, each with the given serial prefix and its
  // own number.
  EXPECT_EQ(listed, want);
  // The simulator removes its sockets but leaves the folder, which must still exist for this check
  // to work.
  EXPECT_TRUE(fs::is_empty(folder));
}
#endif
