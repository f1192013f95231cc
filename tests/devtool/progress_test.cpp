// What velmor-dev shows of a pass: the JSON events of a real pass read back
// by a JSON parser, and the switch between in-place, plain and quiet output.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <sstream>

#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "communication/hid_access.h"
#include "firmware/prog.h"
#include "sim/unit.h"
#include "tools/dev/progress.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

using commands::Phase;

std::vector<QJsonObject> parse_lines(const std::string& text) {
  std::vector<QJsonObject> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    QJsonParseError error;
    auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(doc.isObject()) << line;
    out.push_back(doc.object());
  }
  return out;
}

TEST(Progress, JsonEventsOfASimulatedPassParseBack) {
  trace::Capture quiet_trace;
  sim::UnitConfig fast;  // flash that takes no time: the events are the point
  fast.block_erase_time = fast.block_write_time = 0;
  sim::Unit unit(fast);
  communication::set_hid_access(unit.hid_access());
  std::string out;
  double t = 0;
  devtool::Reporter reporter(devtool::Style::json, true, [&](std::string_view s) { out += s; }, [&] { return t += 0.01; });
  msg::Link link;
  link.clock = std::make_shared<util::TestClock>();
  reporter.attach(link);
  const auto result = commands::program_unit(link, prog::prog(), {});
  const bool ok = result.ok();
  // A notice carries text a JSON writer must escape.
  reporter.notice("quote \" backslash \\ newline \n tab \t bell \x07 ü");
  reporter.result(result);
  communication::set_hid_access(nullptr);
  ASSERT_TRUE(ok);

  const auto events = parse_lines(out);
  std::vector<std::string> stages;
  std::map<std::string, qint64> last_done;
  for (const auto& e : events) {
    const auto kind = e["event"].toString().toStdString();
    const auto stage = e["stage"].toString().toStdString();
    if (kind == "stage") stages.push_back(stage);
    if (kind == "progress") {
      EXPECT_GE(e["done"].toInteger(), last_done[stage]) << "progress within a stage never goes back";
      EXPECT_LE(e["done"].toInteger(), e["total"].toInteger());
      last_done[stage] = e["done"].toInteger();
    }
    if (kind == "stage_done" && (stage == "erasing" || stage == "writing" || stage == "verifying")) {
      EXPECT_GT(e["total"].toInteger(), 0) << stage;
      EXPECT_EQ(e["done"].toInteger(), e["total"].toInteger()) << stage;
    }
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"waiting", "connected", "entering", "erasing", "writing", "verifying", "starting"}));
  auto notice = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["event"] == "notice"; });
  ASSERT_NE(notice, events.end());
  EXPECT_EQ((*notice)["text"].toString(), QString::fromUtf8("quote \" backslash \\ newline \n tab \t bell \x07 ü"));
  EXPECT_EQ(events.back()["event"].toString(), "result");
  EXPECT_EQ(events.back()["result"].toString(), "success");
  EXPECT_EQ(events.back()["reason_code"].toString(), "ok");
  // The write stage and the result say what the pass wrote.
  auto writing = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return e["event"] == "stage" && e["stage"] == "writing"; });
  ASSERT_NE(writing, events.end());
  EXPECT_GT((*writing)["chunks"].toInteger(), 0);
  EXPECT_EQ((*writing)["chunks"].toInteger(), (*writing)["of"].toInteger());
  EXPECT_EQ(events.back()["mode"].toString(), "full");
  EXPECT_EQ(events.back()["chunks_written"].toInteger(), (*writing)["chunks"].toInteger());
}

TEST(Progress, TerminalRewritesOneLinePlainOutputWritesLinesQuietOnlyTheResult) {
  struct Case {
    const char* name;
    devtool::Style style;
    bool terminal;
    bool carriage_returns;
    std::size_t lines;  // line breaks in the whole output
  } cases[] = {
      // stage line, one rewritten progress line, result
      {"terminal", devtool::Style::lines, true, true, 3},
      // stage line, one line for each new tenth (0, 25, 50, 75, 100 %), result
      {"plain", devtool::Style::lines, false, false, 7},
      {"quiet", devtool::Style::quiet, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    double t = 0;
    devtool::Reporter reporter(c.style, c.terminal, [&](std::string_view s) { out += s; }, [&] { return t; });
    reporter.phase(Phase::writing);
    for (std::size_t done : {0, 512, 1024, 1536, 2048}) {
      t += 0.5;
      reporter.progress(done, 2048);
      if (done == 512) reporter.progress(600, 2048);  // same tenth: no new plain line
    }
    reporter.result(commands::Failure(commands::Reason::verify, "verify failed at 0x0a00", 0xa00));
    EXPECT_EQ(out.find('\r') != std::string::npos, c.carriage_returns) << out;
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << out;
    EXPECT_NE(out.find("velmor-dev: failed: verify failed at 0x0a00 ("), std::string::npos) << out;
    if (c.style != devtool::Style::quiet) {
      EXPECT_NE(out.find("2048/2048 bytes  819 B/s"), std::string::npos) << out;
    }
  }
}

// The second pass of the same image finds the unit's flash equal and writes
// nothing: its line says so instead of "programmed ... verified".
TEST(Progress, DevelopmentModeShowsOneResultLinePerPassNamingTheFile) {
  trace::Capture quiet_trace;
  sim::UnitConfig fast;
  fast.block_erase_time = fast.block_write_time = 0;
  sim::Unit unit(fast);
  communication::set_hid_access(unit.hid_access());
  std::string out;
  double t = 0;
  devtool::Reporter reporter(devtool::Style::lines, false, [&](std::string_view s) { out += s; }, [&] { return t += 0.1; });
  msg::Link link;
  link.clock = std::make_shared<util::TestClock>();
  reporter.attach(link);
  std::vector<bool> ends;
  std::optional<commands::PassEnded> last;
  link.events.on<commands::PassEnded>([&](const commands::PassEnded& ended) {
    ends.push_back(ended.result.ok());
    reporter.pass_result(ended.result, "app.hex");
    last = ended;
  });
  // Two passes asked for, then the developer quits.
  int rounds = 0;
  commands::ProgramOptions options;
  options.console_phase = [&](msg::Link& on, const commands::Source&, const commands::ProgramOptions&) {
    if (++rounds > 2) return false;
    // Each pass after the first takes back the claim its predecessor gave up.
    if (rounds > 1) {
      EXPECT_TRUE(on.comport->get_version());
    }
    reporter.pass_started();
    return true;
  };
  options.logapplication = true;
  options.fast = true;
  options.app_baudrate = 115200;  // the second pass enters through the running application
  EXPECT_FALSE(commands::program_unit(link, prog::prog(), options));
  communication::set_hid_access(nullptr);

  EXPECT_EQ(ends, (std::vector<bool>{true, true}));
  const auto first = out.find("velmor-dev: programmed app.hex in ");
  ASSERT_NE(first, std::string::npos) << out;
  // The first pass knows nothing of the unit's flash: it read it back.
  const std::string tail = ", verified (unchanged chunks read back)";
  EXPECT_EQ(out.substr(out.find('\n', first) - tail.size(), tail.size()), tail) << out;
  EXPECT_EQ(out.find("velmor-dev: programmed app.hex in ", first + 1), std::string::npos) << out;
  const auto second = out.find("velmor-dev: app.hex: nothing written, the unit's flash compared equal (", first);
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("writing"), std::string::npos) << out;

  // The JSON result of that pass says the same beside the fields it had.
  std::string json;
  devtool::Reporter scripted(devtool::Style::json, false, [&](std::string_view s) { json += s; }, [&] { return t; });
  ASSERT_TRUE(last);
  scripted.result(commands::PassEnded{commands::PassResult::verified(), last->pass});
  const auto events = parse_lines(json);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["mode"].toString(), "fast");
  EXPECT_EQ(events[0]["chunks_written"].toInt(), 0);
  EXPECT_TRUE(events[0]["unchanged"].toBool());

  std::string failed;
  devtool::Reporter plain(devtool::Style::lines, false, [&](std::string_view s) { failed += s; }, [&] { return t; });
  plain.pass_result(commands::Failure(commands::Reason::verify, "verify failed at 0x0a00", 0x0a00), "app.hex");
  EXPECT_EQ(failed, "velmor-dev: app.hex not programmed: verify failed at 0x0a00 (0.0 s)\n");
}

// A failed pass's result event keeps the text under "reason" and names the
// reason for scripts under "reason_code".
TEST(Progress, JsonResultOfAFailedPassNamesItsReason) {
  std::string out;
  devtool::Reporter reporter(devtool::Style::json, false, [&](std::string_view s) { out += s; }, [] { return 0.0; });
  reporter.result(commands::Failure(commands::Reason::write, "writing at 0x1200 failed", 0x1200));
  const auto events = parse_lines(out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["result"].toString(), "failure");
  EXPECT_EQ(events[0]["reason"].toString(), "writing at 0x1200 failed");
  EXPECT_EQ(events[0]["reason_code"].toString(), "write");
}

}  // namespace
