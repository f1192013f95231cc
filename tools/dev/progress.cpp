/*
 * Turns a pass's events into text for a person or JSON for a script, through the write function it
 * is given. phase opens a stage, progress updates it, and end_stage closes it before the next
 * stage or a result is shown. Stage state and clock readings are shared by these steps: rates
 * count from the stage's start, result times from construction or the latest pass_started. An
 * in-place line has no line break of its own, so line_open_ makes the next full line or the
 * stage's end supply it.
 */
#include "tools/dev/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "bootloader/commands.h"
#include "bootloader/link.h"

namespace devtool {
namespace {

// An in-place line is redrawn at most this often; a terminal that is
// redrawn for every 1,024 bytes only flickers.
constexpr double REDRAW_INTERVAL = 0.1;

// How a fast pass checked the chunks it did not write, for the result line:
// empty for other passes.
std::string compare_note(const std::optional<commands::PassSummary>& pass) {
  if (!pass || pass->mode != commands::PassMode::fast) return {};
  return pass->compare == commands::Compare::crc ? " (unchanged chunks confirmed by the unit's CRC)"
                                                       : " (unchanged chunks read back)";
}

// A fast pass that ended well without writing anything: it read the unit's
// flash back and found it equal to the image.
bool unchanged(const std::optional<commands::PassSummary>& pass, const commands::PassResult& result) {
  return pass && result.ok() && pass->mode == commands::PassMode::fast && pass->chunks_written == 0;
}

// What such a pass did, for the result line.
constexpr const char* UNCHANGED_TEXT = "nothing written, the unit's flash compared equal";

std::string rate_text(double bytes_per_second) {
  // The limit is tested before rounding: 1536 gives "1.5 kB/s", while 999.6 still gives "1000
  // B/s".
  if (bytes_per_second >= 1000) return fmt::format("{:.1f} kB/s", bytes_per_second / 1000);
  return fmt::format("{:.0f} B/s", bytes_per_second);
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);  // UTF-8 passes as it is
    }
  }
  return out;
}

Reporter::Reporter(Style style, bool in_place, Write write, Now now)
    : style_(style), in_place_(in_place && style == Style::lines), write_(std::move(write)), now_(std::move(now)) {
  started_ = now_();
}

void Reporter::attach(msg::Link& link) {
  link_ = &link;
  // An empty summary serves until the first event brings one, so a pass that ends before any stage
  // still has a summary to report from.
  pass_.emplace();
  link.events.subscribe([this](const commands::PassEvent& event) {
    if (const auto* e = std::get_if<commands::PhaseEntered>(&event)) {
      pass_ = e->pass;
      phase(e->phase, e->pass);
    } else if (const auto* p = std::get_if<commands::Progress>(&event)) {
      progress(p->done, p->total);
    } else if (const auto* n = std::get_if<commands::Notice>(&event)) {
      notice(n->text);
    } else if (const auto* ended = std::get_if<commands::PassEnded>(&event)) {
      pass_ = ended->pass;
    }
  });
}

void Reporter::emit_line(const std::string& line) {
  if (line_open_) {
    write_("\n");
    line_open_ = false;
  }
  write_(line + "\n");
}

void Reporter::phase(commands::Phase phase, const commands::PassSummary& pass) {
  // Comes first because it still needs the old stage's name, start time and byte counts, which the
  // lines below overwrite.
  end_stage();
  stage_ = phase;
  stage_started_ = now_();
  done_ = total_ = 0;
  // Starting values of -1 let the first update of a stage through both the redraw limit and the
  // tenth check, even at 0 percent and with a clock that reads zero.
  last_shown_ = -1;
  last_tenth_ = -1;
  // The write stage says how many of the image's chunks it writes.
  const bool counted = phase == commands::Phase::writing && pass.chunks > 0;
  if (style_ == Style::json) {
    const std::string chunks =
        counted ? fmt::format(",\"chunks\":{},\"of\":{}", pass.planned, pass.chunks) : "";
    // Over a serial port, the stage that opens it names it.
    const auto port = link_ && phase == commands::Phase::connected ? commands::serial_port_of(*link_) : std::nullopt;
    const std::string where = port ? fmt::format(",\"serial_port\":\"{}\"", json_escape(*port)) : "";
    write_(fmt::format("{{\"event\":\"stage\",\"stage\":\"{}\"{}{}}}\n", commands::phase_id(phase), chunks, where));
  } else if (style_ == Style::lines) {
    const std::string chunks =
        counted ? fmt::format(" {} of {} chunks", pass.planned, pass.chunks) : "";
    emit_line(fmt::format("{}{}{}", link_ ? commands::phase_text(*link_, phase) : commands::phase_name(phase), chunks,
                          phase == commands::Phase::connected ? "" : "..."));
  }
}

void Reporter::progress(std::size_t done, std::size_t total) {
  // A zero total would divide by zero in the percentage, and without a stage there is no name to
  // print.
  if (!stage_ || total == 0) return;
  // The cap keeps total_ - done_, an unsigned difference, from wrapping and the percentage at or
  // below 100.
  done_ = std::min(done, total);
  total_ = total;
  show_progress(false);
}

void Reporter::show_progress(bool final_update) {
  const double now = now_();
  const double elapsed = now - stage_started_;
  // The average since the stage began, not the current speed. With 2048 of 8192 bytes after 2 s it
  // is 1024 B/s, shown as 25%, "1.0 kB/s" and "6.0 s left"; at zero elapsed time the rate is 0 and
  // no time left is given (null in JSON).
  const double rate = elapsed > 0 ? done_ / elapsed : 0;
  const double percent = 100.0 * done_ / total_;
  if (style_ == Style::json) {
    if (final_update) return;  // the stage's end says it
    std::string eta = rate > 0 ? fmt::format("{:.1f}", (total_ - done_) / rate) : "null";
    write_(fmt::format(
        "{{\"event\":\"progress\",\"stage\":\"{}\",\"done\":{},\"total\":{},\"percent\":{:.1f},\"rate\":{:.0f},"
        "\"eta\":{}}}\n",
        commands::phase_id(*stage_), done_, total_, percent, rate, eta));
    return;
  }
  if (style_ != Style::lines) return;
  const std::string left = rate > 0 && done_ < total_ ? fmt::format("{:.1f} s left", (total_ - done_) / rate) : "";
  std::string text = fmt::format("  {:<9} {:3.0f}%  {}/{} bytes  {}", commands::phase_id(*stage_), percent, done_, total_,
                                 rate_text(rate));
  if (!left.empty()) text += "  " + left;
  if (in_place_) {
    // The stage's final update and a completed count skip the limit, so the line does not stop
    // short of the newest numbers.
    if (!final_update && done_ < total_ && now - last_shown_ < REDRAW_INTERVAL) return;
    last_shown_ = now;
    // Carriage return and erase to the end of the line: the shorter text
    // leaves nothing of the longer one behind.
    write_("\r" + text + "\x1b[K");
    line_open_ = true;
    return;
  }
  // Plain lines: one for each tenth, so a log of the output stays short.
  const int tenth = static_cast<int>(percent / 10);
  if (tenth == last_tenth_) return;
  last_tenth_ = tenth;
  emit_line(text);
}

void Reporter::end_stage() {
  if (!stage_) return;
  const double seconds = now_() - stage_started_;
  if (style_ == Style::json) {
    write_(fmt::format("{{\"event\":\"stage_done\",\"stage\":\"{}\",\"done\":{},\"total\":{},\"seconds\":{:.2f}}}\n",
                       commands::phase_id(*stage_), done_, total_, seconds));
  } else if (style_ == Style::lines && total_ > 0 && in_place_) {
    // Draws the counts the redraw limit may have held back; total_ is above zero here, as the
    // percentage needs.
    show_progress(true);
  }
  if (line_open_) {
    write_("\n");
    line_open_ = false;
  }
  // With no stage left, a second call does nothing, so a result can follow a stage that is already
  // closed.
  stage_.reset();
}

void Reporter::notice(std::string_view text) {
  if (style_ == Style::json)
    write_(fmt::format("{{\"event\":\"notice\",\"text\":\"{}\"}}\n", json_escape(text)));
  else
    emit_line(std::string(text));  // also when quiet: it says why nothing happens
}

void Reporter::result(const commands::PassEnded& ended) {
  // Stored first, since the result text reads the mode, chunk count and compare method from pass_.
  pass_ = ended.pass;
  result(ended.result);
}

void Reporter::result(const commands::PassResult& result) {
  end_stage();
  const bool ok = result.ok();
  const std::string reason = result.text();
  const double seconds = now_() - started_;
  if (style_ == Style::json) {
    std::string pass =
        pass_ ? fmt::format(",\"mode\":\"{}\",\"chunks_written\":{},\"unchanged\":{}", commands::mode_name(pass_->mode),
                            pass_->chunks_written, unchanged(pass_, result))
              : "";
    if (pass_ && pass_->mode == commands::PassMode::fast)
      pass += fmt::format(",\"compare\":\"{}\"", commands::compare_name(pass_->compare));
    write_(fmt::format(
        "{{\"event\":\"result\",\"result\":\"{}\",\"reason\":\"{}\",\"reason_code\":\"{}\",\"seconds\":{:.2f}{}}}\n",
        ok ? "success" : "failure", json_escape(reason), result.name(), seconds, pass));
    return;
  }
  if (unchanged(pass_, result))
    emit_line(fmt::format("velmor-dev: done in {:.1f} s: {}{}", seconds, UNCHANGED_TEXT, compare_note(pass_)));
  else
    emit_line(ok ? fmt::format("velmor-dev: done in {:.1f} s{}", seconds, compare_note(pass_))
                 : fmt::format("velmor-dev: failed: {} ({:.1f} s)", reason, seconds));
}

void Reporter::pass_started() { started_ = now_(); }

void Reporter::pass_result(const commands::PassResult& outcome, std::string_view file) {
  // The JSON result keeps its one shape here and does not carry the file name.
  if (style_ == Style::json) return result(outcome);
  end_stage();
  const double seconds = now_() - started_;
  if (unchanged(pass_, outcome))
    emit_line(fmt::format("velmor-dev: {}: {} ({:.1f} s){}", file, UNCHANGED_TEXT, seconds, compare_note(pass_)));
  else
    emit_line(outcome.ok() ? fmt::format("velmor-dev: programmed {} in {:.1f} s, verified{}", file, seconds,
                                         compare_note(pass_))
                           : fmt::format("velmor-dev: {} not programmed: {} ({:.1f} s)", file, outcome.text(), seconds));
}

}  // namespace devtool
