#pragma once
// What velmor-dev shows of a programming pass: each stage with percent,
// bytes, rate and time left, on one line updated in place on a terminal or
// as plain lines otherwise; only the result (quiet); or one JSON object per
// event for scripts and production lines.
//
// Threading: a Reporter belongs to the thread of the link it watches; the
// link's hooks call it there.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bootloader/drivers.h"

namespace msg {
class Link;
}

namespace devtool {

enum class Style { lines, quiet, json };

// Escapes a string for a JSON string literal (without the quotes).
std::string json_escape(std::string_view text);

class Reporter {
 public:
  using Write = std::function<void(std::string_view)>;
  using Now = std::function<double()>;

  // `in_place`: the output is a terminal, so the progress of a stage
  // rewrites one line. `now` measures rates and times (seconds).
  Reporter(Style style, bool in_place, Write write, Now now);

  // Subscribes to the link's stages, progress and notices. The stage lines
  // and the result then also say what the pass wrote, as the link's events
  // last told it. The result itself is the caller's to show, when it is done
  // with the pass.
  void attach(msg::Link& link);

  // `pass`: what the pass has done so far (the write stage's chunks).
  void phase(commands::Phase phase, const commands::PassSummary& pass = {});
  void progress(std::size_t done, std::size_t total);
  void notice(std::string_view text);
  // Ends the stage that runs and shows the outcome of the pass.
  void result(const commands::PassResult& result);
  // The same, for a pass that did what `ended.pass` says.
  void result(const commands::PassEnded& ended);

  // Development mode runs many passes: each is timed from here...
  void pass_started();
  // ...to its one result line, which names the file ("programmed app.hex in
  // 8.0 s, verified"), says that a fast pass found the unit's flash equal
  // and wrote nothing, or says why it failed.
  void pass_result(const commands::PassResult& result, std::string_view file);

 private:
  void end_stage();
  void show_progress(bool final_update);
  void emit_line(const std::string& line);

  const msg::Link* link_ = nullptr;
  // What the pass did to the flash; none while no link is attached.
  std::optional<commands::PassSummary> pass_;
  Style style_;
  bool in_place_;
  Write write_;
  Now now_;
  double started_ = 0;
  std::optional<commands::Phase> stage_;
  double stage_started_ = 0;
  std::size_t done_ = 0, total_ = 0;
  double last_shown_ = -1;
  int last_tenth_ = -1;
  bool line_open_ = false;  // an in-place line waits for its line break
};

}  // namespace devtool
