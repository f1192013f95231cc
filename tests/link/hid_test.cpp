#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/system.h"
#include "bootloader/console.h"
#include "bootloader/msg.h"
#include "communication/usbhid.h"
#include "fake_converter.h"
#include "waits_clock.h"
#include "platform/console_keys.h"
#include "util/clock.h"
#include "util/trace.h"

using communication::Hid;
using testing_support::FakeConverter;

namespace {

class HidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conv = std::make_shared<FakeConverter>();
    communication::set_hid_access(conv->access());
  }
  void TearDown() override {
    hid.close();
    communication::set_hid_access(nullptr);
  }
  bool connect() { return hid.connect(msg::VENDOR_ID, msg::PRODUCT_ID); }

  trace::Capture cap;
  std::shared_ptr<FakeConverter> conv;
  Hid hid;
  msg::Link link;
};

const std::string BANNER = "\n\n\n ************** Sensor was disconnected **************\n\n\n";

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A data report carrying `text`, handed to the port as its reader thread
// would, so that it has arrived before the next line runs.
std::vector<std::uint8_t> data_report(std::string_view text) {
  std::vector<std::uint8_t> r(64, 0);
  r[0] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), r.begin() + 1);
  return r;
}

}  // namespace

TEST_F(HidTest, WriteSplitsIntoReportsOfAtMost62) {
  ASSERT_TRUE(connect());
  struct Case {
    std::size_t chars;
    std::vector<int> lengths;
  } cases[] = {{0, {0}}, {62, {62}}, {63, {62, 1}}, {124, {62, 62}}};
  for (auto& c : cases) {
    conv->written.clear();
    std::string text;
    for (std::size_t i = 0; i < c.chars; ++i) text += static_cast<char>(i * 7);
    hid.write(text);
    auto reports = conv->data_reports();
    ASSERT_EQ(reports.size(), c.lengths.size()) << c.chars;
    std::string sent;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i][0], c.lengths[i]);
      sent.append(reports[i].begin() + 1, reports[i].begin() + 1 + reports[i][0]);
      // the rest of the report is zero-filled
      EXPECT_TRUE(std::all_of(reports[i].begin() + 1 + reports[i][0], reports[i].end(), [](auto b) { return b == 0; }));
    }
    EXPECT_EQ(sent, text);
  }
}

TEST_F(HidTest, SpeedReports) {
  ASSERT_TRUE(connect());
  struct Case {
    int baud, hi, lo;
  } cases[] = {{4800, 0x09, 0xC3}, {115200, 0x00, 0x68}, {250000, 0x00, 0x30}};
  for (auto& c : cases) {
    conv->written.clear();
    cap.clear();
    hid.set_baudrate(c.baud);
    auto r = conv->reports_of_type(0xF0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][1], c.hi);
    EXPECT_EQ(r[0][2], c.lo);
  }
  EXPECT_EQ(cap.text(), "Baudrate: 250000 [240, 0, 48]\n");
}

TEST_F(HidTest, ReadTakesWholeChunksAndKeepsTheRest) {
  ASSERT_TRUE(connect());
  auto clock = std::make_shared<util::TestClock>();
  hid.clock = clock;
  conv->push_data("");  // an empty data report changes nothing
  conv->push_data("abcde");
  EXPECT_EQ(hid.read(1, 1.0), "a");
  // From here a wait would run out at once and be counted: there is none
  // for what is already there.
  clock->set_look(0);
  for (char c : std::string("bcde")) EXPECT_EQ(hid.read(1, 1.0), std::string(1, c));
  EXPECT_EQ(clock->timeouts(), 0);
  EXPECT_EQ(hid.read(10, 0.05), "");
  EXPECT_EQ(clock->timeouts(), 1);

  // A zero limit returns only what an earlier read left over, not what has
  // arrived since.
  hid._receive_raw(data_report("xyz"));
  EXPECT_EQ(hid.read(5, 0), "");
  EXPECT_EQ(hid.read(5, 0.5), "xyz");
}

TEST_F(HidTest, ReadSomeReturnsWhatHasArrivedWithoutWaitingOutItsLimit) {
  ASSERT_TRUE(connect());
  auto clock = std::make_shared<testing_support::WaitsClock>(0.0);
  hid.clock = clock;
  hid._receive_raw(data_report("abc"));
  hid._receive_raw(data_report("de"));
  EXPECT_EQ(hid.read_some(4, 1.0), "abcd");  // both chunks, cut at the length
  EXPECT_EQ(hid.read_some(10, 1.0), "e");
  EXPECT_EQ(clock->timeouts(), 0);
  // Waiting for as long as it takes, the read ends when the text comes, not at its limit.
  clock->set_look(60);
  const int waits = clock->waits();
  std::thread later([&] {
    clock->await_waits(waits);  // the read waits for text
    conv->push_data("fg");
  });
  EXPECT_EQ(hid.read_some(10, 60.0), "fg");
  EXPECT_EQ(clock->timeouts(), 0);
  later.join();
  EXPECT_EQ(hid.read_some(10, 0.05), "");
}

TEST_F(HidTest, ClaimFreeOwnAndForeignCookie) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(conv->holder, hid.cookie);
  EXPECT_TRUE(cap.contains("USB/RS232 version: 1.7\n"));
  EXPECT_TRUE(cap.contains("Received cookie: " + communication::cookie_text(hid.cookie)));

  // Releasing gives it back; a second release does nothing at all.
  cap.clear();
  hid.release();
  EXPECT_EQ(conv->holder, (communication::Cookie{0, 0, 0, 0}));
  EXPECT_EQ(cap.text(), "usbhid: released the cookie.\n");
  auto before = conv->reports_of_type(0xF2).size();
  hid.release();
  EXPECT_EQ(conv->reports_of_type(0xF2).size(), before);

  // Claiming again on the open port works.
  EXPECT_TRUE(hid.get_version());
  hid.close();

  // Another host holds it: the claim fails with the holder's cookie shown.
  communication::Cookie other{9, 8, 7, 6};
  conv->holder = other;
  cap.clear();
  EXPECT_FALSE(connect());
  EXPECT_TRUE(cap.contains("get_version: received other cookie: " + communication::cookie_text(hid.cookie) +
                           "!=(9, 8, 7, 6)"));
  EXPECT_FALSE(hid.isconnected());
}

// A stop signal's handler waits for the process's claims to be given back.
// The converter takes the cookie before its reply arrives: from that moment
// on the claim must already count, or the program would end holding it.
TEST_F(HidTest, ClaimCountsFromTheMomentTheConverterTakesTheCookie) {
  std::optional<bool> counted;
  conv->on_taken = [&] { counted = !communication::wait_until_released(0.0); };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(*counted);
  EXPECT_FALSE(communication::wait_until_released(0.0));
  hid.release();
  EXPECT_TRUE(communication::wait_until_released(0.0));

  // A refused claim counts for nothing afterwards.
  conv->holder = {9, 8, 7, 6};
  hid.close();
  EXPECT_FALSE(connect());
  EXPECT_TRUE(communication::wait_until_released(0.0));
}

// Several converters, each listed under its own path.
struct Converters : communication::HidAccess {
  std::vector<std::shared_ptr<FakeConverter>> convs;
  std::unique_ptr<communication::HidDevice> open(std::uint16_t, std::uint16_t) override { return nullptr; }
  std::vector<communication::HidDeviceInfo> enumerate(std::uint16_t, std::uint16_t) override {
    std::vector<communication::HidDeviceInfo> out;
    for (std::size_t i = 0; i < convs.size(); ++i) out.push_back({"conv-" + std::to_string(i), "S" + std::to_string(i)});
    return out;
  }
  std::unique_ptr<communication::HidDevice> open_path(const std::string& path) override {
    auto d = std::make_unique<FakeConverter::Device>();
    d->conv = convs.at(std::stoul(path.substr(5)));
    return d;
  }
};

TEST(HidConverters, ConnectClaimsTheFirstFreeOneAndLeavesHeldOnesAlone) {
  trace::Capture quiet;
  const communication::Cookie other{9, 8, 7, 6};
  auto access = std::make_shared<Converters>();
  for (int i = 0; i < 2; ++i) access->convs.push_back(std::make_shared<FakeConverter>());
  access->convs[0]->holder = other;
  communication::set_hid_access(access);
  {
    Hid hid;
    ASSERT_TRUE(hid.connect(msg::VENDOR_ID, msg::PRODUCT_ID));
    EXPECT_EQ(hid.device_info().serial, "S1");
    EXPECT_EQ(access->convs[0]->holder, other);
    EXPECT_EQ(access->convs[1]->holder, hid.cookie);
    hid.close();
  }
  // Every converter held elsewhere: no claim, and the caller learns why.
  access->convs[1]->holder = other;
  Hid hid;
  EXPECT_FALSE(hid.connect(msg::VENDOR_ID, msg::PRODUCT_ID));
  EXPECT_TRUE(hid.held_elsewhere());
  EXPECT_FALSE(hid.isconnected());
  for (auto& c : access->convs) EXPECT_EQ(c->holder, other);
  communication::set_hid_access(nullptr);
}

TEST_F(HidTest, SilentConverterFailsTheClaim) {
  conv->answers = false;
  auto clock = std::make_shared<util::TestClock>(0.0);
  hid.clock = clock;
  EXPECT_FALSE(connect());
  // Every wait ran its full time: five for the converter's start-up, ten
  // for the version, ten for the cookie, besides the pause before giving up.
  EXPECT_EQ(clock->timeouts(), 25);
  EXPECT_NEAR(clock->skipped(), 0.5 + 10 * 0.1 + 10 * 0.2 + 1.0, 0.05);
  auto t = cap.text();
  EXPECT_TRUE(cap.contains("USB/RS232 version: 0.0\n"));
  EXPECT_EQ(count(t, "Waiting for cookie\n"), 10u);
  EXPECT_TRUE(cap.contains("!=(0, 0, 0, 0)"));
  EXPECT_EQ(count(t, BANNER), 1u);
}

TEST_F(HidTest, TheClaimBeginsAsSoonAsTheConverterAnswers) {
  // No fixed pause after opening: a converter that answers at once is
  // claimed without a wait running out, and one still starting is asked
  // again every 0.1 s until it answers. Each missed request costs one wait.
  for (const int missed : {0, 2, 4}) {
    SCOPED_TRACE(missed);
    conv->starting = missed;
    conv->holder = {0, 0, 0, 0};
    conv->written.clear();
    auto clock = std::make_shared<util::TestClock>();
    hid.clock = clock;
    ASSERT_TRUE(connect());
    EXPECT_EQ(clock->timeouts(), missed);
    // The requests of the start-up, then the claim's own.
    EXPECT_EQ(conv->reports_of_type(communication::REPORT_VERSION).size(), static_cast<std::size_t>(missed + 2));
    hid.close();
  }
}

TEST_F(HidTest, NoDeviceMeansNoTrafficAndNoOutput) {
  conv->present = false;
  EXPECT_FALSE(connect());
  EXPECT_FALSE(hid.get_version());
  hid.write("abc");
  hid.set_baudrate_now(4800);
  EXPECT_TRUE(conv->written.empty());
  EXPECT_EQ(cap.text(), "Baudrate: 4800 [240, 9, 195]\n");
}

TEST_F(HidTest, BannerOncePerCloseAndUnplugSeenPromptly) {
  ASSERT_TRUE(connect());
  hid.close();
  EXPECT_EQ(count(cap.text(), BANNER), 1u);
  hid.close();
  EXPECT_EQ(count(cap.text(), BANNER), 1u);
  // A close the program means (before reprogramming) is no disconnect.
  ASSERT_TRUE(connect());
  cap.clear();
  hid.close_quietly();
  EXPECT_EQ(count(cap.text(), BANNER), 0u);

  ASSERT_TRUE(connect());
  cap.clear();
  // A read on a vanished device just runs out its limit, on the port's clock.
  auto clock = std::make_shared<util::TestClock>(0.0);
  hid.clock = clock;
  const int closed = conv->closed();
  conv->present = false;
  EXPECT_EQ(hid.read(10, 2.0), "");
  EXPECT_EQ(clock->timeouts(), 1);
  // The reader notices by itself, without a further read, and lets the
  // device go; the bound only keeps a broken build from hanging here.
  conv->await_closed(closed);
  EXPECT_FALSE(hid.isconnected());
  EXPECT_EQ(count(cap.text(), BANNER), 1u);
  // The claim is still counted as held; release forgets it without traffic.
  hid.release();
  EXPECT_TRUE(cap.contains("usbhid: released the cookie.\n"));
}

TEST_F(HidTest, UnplugDuringWaitForEndsIt) {
  link.comport = std::shared_ptr<Hid>(&hid, [](Hid*) {});
  ASSERT_TRUE(connect());
  // Real time, as before; the clock only tells when the wait has begun.
  auto clock = std::make_shared<testing_support::WaitsClock>();
  hid.clock = clock;
  link.clock = clock;
  const int waits = clock->waits();
  std::thread pull([&] {
    clock->await_waits(waits);
    conv->present = false;
  });
  // It ends on the unplug, not at its limit: only the unplug says so.
  EXPECT_FALSE(msg::wait_for(link, "~VBL>", 10.0));
  pull.join();
  EXPECT_TRUE(cap.contains("wait_for: Device is no longer connected."));
  link.comport.reset();
}

TEST_F(HidTest, TwoPortsShareTheProcessCookie) {
  Hid other;
  EXPECT_EQ(other.cookie, hid.cookie);
  EXPECT_EQ(hid.cookie, communication::hid_cookie);
}

TEST_F(HidTest, OverrunAndUnknownReports) {
  ASSERT_TRUE(connect());
  auto r = FakeConverter::report({0xFF, 'l', 'o', 's', 't'});
  r.resize(5);  // only what the test cares about; shorter reports are ignored
  hid._receive_raw(r);
  auto full = FakeConverter::report({0xFF, 'l', 'o', 's', 't'});
  hid._receive_raw(full);
  hid._receive_raw(FakeConverter::report({0xA0, 1, 2}));
  // The report's padding zeros are not shown as raw bytes.
  EXPECT_TRUE(cap.contains("Buffer overrun!! lost\n"));
  EXPECT_EQ(count(cap.text(), "Buffer overrun!!"), 1u);
  EXPECT_EQ(cap.text().find('\0'), std::string::npos);
  EXPECT_EQ(hid.read(10, 0.05), "");
}

TEST(Init, WaitsUntilAConverterAppearsAndIgnoresOtherKeys) {
  trace::Capture cap;
  msg::Link link;
  auto conv = std::make_shared<FakeConverter>();
  conv->present = false;
  communication::set_hid_access(conv->access());
  auto keys = std::make_shared<platform::ScriptedKeys>();
  keys->press('a');
  platform::set_console_keys(keys);
  // The converter comes while the claim pauses between its looks for one.
  auto clock = std::make_shared<testing_support::WaitsClock>();
  clock->on_sleep = [&] { conv->present = true; };
  link.clock = clock;
  EXPECT_TRUE(msg::open(link, {.give_up = msg::quit_key()}));
  EXPECT_GT(clock->skipped(), 0.0);  // it waited
  EXPECT_TRUE(msg::is_connected(link));
  EXPECT_FALSE(keys->kbhit());  // the key was read and ignored
  EXPECT_TRUE(cap.contains("Setting up USB device...\n"));
  msg::close(link);
  EXPECT_FALSE(msg::is_connected(link));
  communication::set_hid_access(nullptr);
  platform::set_console_keys(nullptr);
  link.comport.reset();
}

TEST(Init, KeyQGivesUpTheWaitAndTheProgramDecides) {
  trace::Capture cap;
  msg::Link link;
  auto conv = std::make_shared<FakeConverter>();
  conv->present = false;
  communication::set_hid_access(conv->access());
  auto keys = std::make_shared<platform::ScriptedKeys>();
  keys->press('a');
  keys->press('q');
  platform::set_console_keys(keys);
  const auto opened = msg::open(link, {.give_up = msg::quit_key()});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.failure(), commands::Failure(commands::Reason::stopped, "given up while waiting for a converter"));
  EXPECT_FALSE(msg::is_connected(link));
  EXPECT_FALSE(keys->kbhit());
  communication::set_hid_access(nullptr);
  platform::set_console_keys(nullptr);
}

// The wait asks its caller whether to give up and leaves the keys alone:
// a q waiting there is the console's, not the link's.
TEST(Init, TheCallerGivesUpTheWaitNotTheKeys) {
  trace::Capture cap;
  msg::Link link;
  link.clock = std::make_shared<util::TestClock>();
  auto conv = std::make_shared<FakeConverter>();
  conv->present = false;
  communication::set_hid_access(conv->access());
  auto keys = std::make_shared<platform::ScriptedKeys>();
  keys->press('q');
  platform::set_console_keys(keys);
  int asked = 0;
  const auto opened = msg::open(link, {.give_up = [&] { return ++asked == 3; }});
  ASSERT_FALSE(opened);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(opened.failure(), commands::Failure(commands::Reason::stopped, "given up while waiting for a converter"));
  EXPECT_TRUE(keys->kbhit());
  communication::set_hid_access(nullptr);
  platform::set_console_keys(nullptr);
}

// A stop while another program holds the converter ends the wait at once,
// wherever it comes: inside a claim attempt (its pause before the next
// attempt) or between attempts (the pause before the version request of the
// next one); and no claim is begun after it. On the test clock, the time
// skipped after the stop is what the wait sat out.
void stop_while_held(bool at_refusal) {
  SCOPED_TRACE(at_refusal ? "at the refusal" : "between attempts");
  trace::Capture quiet;
  auto conv = std::make_shared<FakeConverter>();
  conv->holder = {9, 8, 7, 6};
  communication::set_hid_access(conv->access());
  msg::Link link;
  auto clock = std::make_shared<util::TestClock>(link.stop);
  link.clock = clock;
  double skipped_at_stop = -1;
  std::size_t claims_at_stop = 0;
  auto stop = [&] {
    if (skipped_at_stop >= 0) return;
    skipped_at_stop = clock->skipped();
    claims_at_stop = conv->written.size();  // under the converter's lock at the refusal
    link.stop.request(util::StopReason::of_signal(SIGINT));
  };
  if (at_refusal)
    conv->on_refused = stop;
  else
    link.events.on<commands::Notice>([&](const commands::Notice&) { stop(); });
  const auto opened = msg::open(link, {.notice = [&](std::string_view text) { link.events.send(commands::Notice{std::string(text)}); }});
  const double sat_out = clock->skipped() - skipped_at_stop;
  // After the stop, no claim; at the refusal the stop may cut short the wait
  // for the answer (whether it does depends on the threads' timing), and
  // then the claim is given back, in case it was taken: one report at most.
  std::size_t reports_after = conv->written.size() - claims_at_stop;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.failure().reason, commands::Reason::stopped);
  EXPECT_GE(skipped_at_stop, 0);
  EXPECT_LT(sat_out, 0.2);
  EXPECT_LE(reports_after, at_refusal ? 1u : 0u);
  communication::set_hid_access(nullptr);
}

TEST(Init, AStopWhileTheConverterIsHeldEndsTheWaitAtOnce) {
  stop_while_held(true);
  stop_while_held(false);
}

TEST(Load, NamesThePlatformOnce) {
  trace::Capture cap;
  msg::load();
  msg::load();  // once per process, whichever link asks first
  auto t = cap.text();
#ifdef __linux__
  // Loaded earlier in this process perhaps; when traced here it says Linux.
  if (!t.empty()) {
    EXPECT_EQ(t.rfind("Running on Linux (velmor ", 0), 0u) << t;
  }
#endif
  EXPECT_LE(count(t, "Running on"), 1u);
  EXPECT_FALSE(platform::is_macos());
}

namespace {

// The fake converter as a listing sees it, with what the access says of itself.
struct ListedAccess : FakeConverter::Access {
  std::string warning_text, start_error_text;
  std::vector<communication::HidDeviceInfo> enumerate(std::uint16_t, std::uint16_t) override {
    if (!conv->present) return {};
    return {{"fake-converter-0", "F1"}};
  }
  std::unique_ptr<communication::HidDevice> open_path(const std::string&) override { return open(0, 0); }
  std::string warning() const override { return warning_text; }
  std::string start_error() const override { return start_error_text; }
};

}  // namespace

// The wait tells a watcher why it cannot go on each time that reason comes
// or goes, and says a warning of the access again once the wait drags on.
TEST(Init, WaitReasonsComeAndGoWithTheirCause) {
  trace::Capture cap;
  msg::Link link;
  auto clock = std::make_shared<util::TestClock>();
  link.clock = clock;
  auto conv = std::make_shared<FakeConverter>();
  conv->holder = {9, 8, 7, 6};  // another program's claim
  auto access = std::make_shared<ListedAccess>();
  access->conv = conv;
  access->warning_text = "VELMOR_SIMULATOR: there is nothing at /x.sock";
  communication::set_hid_access(access);
  std::vector<cmd::WaitReason> reasons;
  std::vector<std::string> notices;
  msg::ClaimOptions claim;
  claim.on_wait_reason = [&](cmd::WaitReason r) { reasons.push_back(r); };
  claim.notice = [&](std::string_view text) { notices.emplace_back(text); };
  // The steps go by the link's clock, which the wait's pauses advance.
  const double start = clock->now();
  claim.give_up = [&] {
    const double t = clock->now() - start;
    conv->present = t < 3 || t >= 6;               // unplugged for a while: nothing to say then
    if (t >= 12) conv->holder = {0, 0, 0, 0};      // the other program lets go
    return t > 60;
  };
  EXPECT_TRUE(msg::open(link, claim));
  EXPECT_EQ(reasons, (std::vector<cmd::WaitReason>{cmd::WaitReason::held, cmd::WaitReason::none,
                                                   cmd::WaitReason::held}));
  auto said = [&](const std::string& start_of) {
    return std::count_if(notices.begin(), notices.end(), [&](const auto& n) { return n.starts_with(start_of); });
  };
  EXPECT_EQ(said("VELMOR_SIMULATOR: there is nothing"), 1) << "at the start";
  EXPECT_EQ(said("Still waiting. VELMOR_SIMULATOR: there is nothing at /x.sock"), 1) << "and once more";
  EXPECT_EQ(said("The converter fake-converter-0 (serial F1) is held by another program"), 1) << "the text once";
  msg::close(link);
  link.comport.reset();

  // A USB library that did not start is the reason from the first look on.
  msg::Link other;
  other.clock = std::make_shared<util::TestClock>();
  access->start_error_text = "hid_init failed";
  conv->present = false;
  std::vector<cmd::WaitReason> library;
  int tries = 0;
  EXPECT_FALSE(msg::open(other, {.give_up = [&] { return ++tries == 3; },
                                 .on_wait_reason = [&](cmd::WaitReason r) { library.push_back(r); }}));
  EXPECT_EQ(library, std::vector<cmd::WaitReason>{cmd::WaitReason::usb_library});
  other.comport.reset();
  communication::set_hid_access(nullptr);
}
