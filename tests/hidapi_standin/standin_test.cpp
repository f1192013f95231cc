// The strict hidapi stand-in itself: each contract violation it must count,
// the input reports each platform keeps, and an unplugged converter. Its
// converter here is a bare socket server that speaks the simulator's wire.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/sim_socket.h"
#include "communication/sim_socket_posix.h"
#include "protocol/converter.h"

extern "C" {
// Called with a handle to wait until a thread is inside it, and with null to wait for one inside
// the enumeration. The tests take 1 as reached.
int velmor_standin_wait_busy(hid_device* dev, int timeout_ms);
void velmor_standin_hold_enumerate(int hold);
int velmor_standin_wait_received(hid_device* dev, unsigned count, int timeout_ms);
int velmor_standin_reset();
int velmor_standin_violations();
}

namespace {

// Upper limit for waits that normally end early: it is spent only when something goes wrong, so a
// large value does not slow a passing run.
constexpr int BOUND_MS = 10000;

// A converter on a socket: greets every connection with the hello, sends
// input reports to all of them, and closes them all when unplugged.
class Converter {
 public:
  explicit Converter(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    EXPECT_TRUE(communication::sim_socket::socket_address(path_, addr));
    listen_fd_ = communication::sim_socket::stream_socket();
    // Bind and listen finish before the thread starts. A client that connects as soon as the
    // constructor returns is queued by the kernel, even if the acceptor has not run yet.
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = communication::sim_socket::accept_stream(listen_fd_);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        // An unplugged converter still accepts, but closes the connection without a hello, so a
        // later client meets end of stream instead of a refused connection.
        if (!plugged_) {
          ::close(fd);
          continue;
        }
        // Sent under the lock and before the descriptor joins fds_, so send_numbered cannot put a
        // report ahead of the hello.
        auto hello = communication::sim_socket::make_hello(protocol::VENDOR_ID, protocol::PRODUCT_ID, "S1");
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        fds_.push_back(fd);
      }
    });
  }
  ~Converter() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends the loop. Joining before the
    // close keeps the thread from using a descriptor number that has been freed, and joining
    // before unplug() means no connection is added afterwards.
    acceptor_.join();
    ::close(listen_fd_);
    unplug();
    ::unlink(path_.c_str());
  }
  // Report i carries i in its second byte.
  void send_numbered(int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
      protocol::Report r{};
      r[0] = 1;
      // The number is cut to one byte, so up to 256 reports in one call stay distinct; the tests
      // send at most 100.
      r[1] = static_cast<std::uint8_t>(i);
      // fds_ may still hold connections whose client has gone, such as handles a test opened and
      // closed. MSG_NOSIGNAL turns a send to those into an error instead of a SIGPIPE that would
      // end the test program.
      for (int fd : fds_) ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
  }
  // Clearing the flag and closing the list happen under one lock, so a connection being accepted
  // is either in the list and closed here, or sees the flag and is closed by the acceptor. A
  // second call, as from the destructor, finds an empty list.
  void unplug() {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  // Guards plugged_ and fds_, which the acceptor thread and the test thread share.
  std::mutex mutex_;
  bool plugged_ = true;
  std::vector<int> fds_;
};

class Standin : public ::testing::Test {
 protected:
  // The process id keeps test programs that run at the same time out of each other's folder and
  // socket.
  void SetUp() override { dir_ = std::filesystem::temp_directory_path() / ("standin-" + std::to_string(::getpid())); }
  // The stand-in in `mode`, its converter served, one handle open on it.
  void start(const char* mode) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "unit.sock").string();
    ::setenv("VELMOR_STANDIN_SOCKET", path_.c_str(), 1);
    ::setenv("VELMOR_STANDIN_MODE", mode, 1);
    ::setenv("VELMOR_STANDIN_REPORT", (dir_ / "report").c_str(), 1);
    // Comes after the three variables are set and before the handle is opened, so each start
    // counts from zero.
    velmor_standin_reset();
    // The server must be listening before hid_open_path, which connects to this path.
    converter_ = std::make_unique<Converter>(path_);
    ASSERT_EQ(hid_init(), 0);
    dev_ = hid_open_path(path_.c_str());
    ASSERT_NE(dev_, nullptr);
  }
  // Must stand being run twice, since one test calls it by hand between modes: a null handle is
  // skipped, an empty converter_ is left alone, and removing an absent folder is no error.
  void TearDown() override {
    if (dev_) hid_close(dev_);
    converter_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Reads the file afresh on each call; a missing file gives an empty string.
  std::string report_file() const {
    std::ifstream in(dir_ / "report");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Converter> converter_;
  hid_device* dev_ = nullptr;
};

// A write as the programs send it: report id 0 and the 64 report bytes.
std::vector<unsigned char> good_write() { return std::vector<unsigned char>(65, 0); }

// The cases share one running count, so a case that counts twice or not at all fails at its own
// name.
TEST_F(Standin, CountsEachViolationOnceAndWritesTheCount) {
  start("windows");
  unsigned char buf[64];
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"a report id other than 0",
       [&] {
         auto w = good_write();
         w[0] = 1;
         hid_write(dev_, w.data(), w.size());
       }},
      {"a write of 64 bytes on Windows", [&] { hid_write(dev_, good_write().data(), 64); }},
      {"a read buffer under a report", [&] { hid_read_timeout(dev_, buf, 32, 0); }},
      {"a call on a closed handle",
       [&] {
         hid_device* other = hid_open_path(path_.c_str());
         ASSERT_NE(other, nullptr);
         hid_close(other);
         hid_write(other, good_write().data(), 65);
       }},
      {"a second thread inside one handle",
       [&] {
         // The timeout of -1 waits without limit and no report is pending, so the reader stays
         // inside the handle until one is sent.
         std::thread reader([&] { hid_read_timeout(dev_, buf, sizeof buf, -1); });
         // Without this wait the write could come before the read has begun, and there would be no
         // overlap to count.
         ASSERT_EQ(velmor_standin_wait_busy(dev_, BOUND_MS), 1);
         hid_write(dev_, good_write().data(), 65);
         converter_->send_numbered(1);  // lets the reader out
         reader.join();
       }},
      {"open while another thread enumerates",
       [&] {
         // Holds the lister inside the enumeration while this thread opens a handle. The hold is
         // lifted before the join, which would otherwise never return.
         velmor_standin_hold_enumerate(1);
         std::thread lister([] { hid_free_enumeration(hid_enumerate(0, 0)); });
         ASSERT_EQ(velmor_standin_wait_busy(nullptr, BOUND_MS), 1);
         hid_device* other = hid_open_path(path_.c_str());
         velmor_standin_hold_enumerate(0);
         lister.join();
         if (other) hid_close(other);
       }},
  };
  int expected = 0;
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(velmor_standin_violations(), ++expected) << c.what;
  }
  // The first line is 13 characters with its line end. What follows it is not compared, only shown
  // on failure.
  EXPECT_EQ(report_file().substr(0, 13), "violations 6\n") << report_file();

  // The programs' way: one thread per handle, well-formed writes, whole buffers.
  velmor_standin_reset();
  EXPECT_EQ(hid_write(dev_, good_write().data(), 65), 65);
  // The one report sent earlier was taken by the reader thread, so a read that does not wait finds
  // nothing and returns 0.
  EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof buf, 0), 0);
  hid_free_enumeration(hid_enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID));
  EXPECT_EQ(velmor_standin_violations(), 0);
  EXPECT_EQ(report_file(), "violations 0\n");
}

TEST_F(Standin, LinuxTakesShortWritesButNotLongOnes) {
  start("linux");
  auto w = good_write();
  EXPECT_EQ(hid_write(dev_, w.data(), 10), 10);
  EXPECT_EQ(velmor_standin_violations(), 0);
  // One byte more than a full write: 66 instead of 65.
  w.push_back(0);
  hid_write(dev_, w.data(), w.size());
  EXPECT_EQ(velmor_standin_violations(), 1);
}

// 100 reports arrive while nobody reads: how many each platform keeps, and which.
TEST_F(Standin, KeepsTheInputReportsThePlatformKeeps) {
  struct Case {
    const char* mode;
    int kept;
    int first;  // number of the first report kept
  };
  // Linux keeps the oldest reports, 0 to 62. The other two keep the newest: 36 to 99 on Windows,
  // 70 to 99 on macOS.
  for (const Case c : {Case{"linux", 63, 0}, Case{"windows", 64, 36}, Case{"macos", 30, 70}}) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    converter_->send_numbered(100);
    // All 100 must have arrived before the first read, because reading early would make room and
    // change which reports are kept.
    ASSERT_EQ(velmor_standin_wait_received(dev_, 100, BOUND_MS), 1);
    unsigned char buf[64];
    std::vector<int> got;
    while (hid_read_timeout(dev_, buf, sizeof buf, 0) == 64) got.push_back(buf[1]);
    ASSERT_EQ(static_cast<int>(got.size()), c.kept);
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), c.first + c.kept - 1);
    EXPECT_EQ(velmor_standin_violations(), 0);
    TearDown();
    // The framework runs TearDown once more after the test; without this it would close the last
    // handle a second time.
    dev_ = nullptr;
  }
}

TEST_F(Standin, UnpluggedConverterFailsReadsAndWritesAndIsNotListed) {
  start("macos");
  converter_->unplug();
  unsigned char buf[64];
  // The long timeout lets the read wait for the closed connection to be noticed; it must then fail
  // with -1, not return 0 as for a quiet converter.
  EXPECT_EQ(hid_read_timeout(dev_, buf, sizeof buf, BOUND_MS), -1);
  EXPECT_NE(std::wstring(hid_error(dev_)).find(L"disconnected"), std::wstring::npos);
  EXPECT_EQ(hid_write(dev_, good_write().data(), 65), -1);
  // The socket file still exists and accepts connections, so listing and opening have to notice
  // that no hello comes.
  EXPECT_EQ(hid_enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID), nullptr);
  EXPECT_EQ(hid_open_path(path_.c_str()), nullptr);
  EXPECT_EQ(velmor_standin_violations(), 0);
}

}  // namespace
