/*
 * Turns one typed line into one call on the unit, and separately cuts a byte stream into such
 * lines. A command is matched by its first word, "say" before the rest because its text must
 * survive untrimmed; a call that the unit carries out gives back empty text, a refused or
 * malformed one a sentence. The reader knows nothing of commands: it meets the rest only through
 * its two callbacks. Its thread waits on the input and on a pipe whose other end the destructor
 * writes to, which is how a wait without time limit is ended.
 */
#include "sim/world.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "protocol/bootloader.h"

#include "util/posix_fd.h"

namespace sim {
namespace {

constexpr std::string_view COMMANDS =
    "commands: unplug, plug, power-cycle, say TEXT, flood N, continue, poke-flash ADDR VALUE";

// A number in decimal or, after 0x, in hexadecimal, from 0 to `max`.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up: "12x" stops early and is refused, a bare "0x" is empty by now,
  // and a minus sign does not parse for an unsigned type. A number too large for 32 bits comes
  // back as an error in ec, not as a wrapped value.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Why the application could not print: the state the unit is in.
std::string no_application(Unit& unit, std::string_view command) {
  State s = unit.state();
  if (s == State::relay) return fmt::format("{}: the application is relaying to the modem", command);
  return fmt::format("{}: no application is running (the unit is {})", command, state_name(s));
}

}  // namespace

std::string run_world_command(Unit& unit, std::string_view raw, bool on_pty) {
  // "say" keeps its text as typed after the one blank; only a line end goes.
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view lead = line;
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
  if (lead == "say" || lead.starts_with("say ")) {
    // A bare "say" has three characters, and substr(4) on it would throw, so it prints an empty
    // line instead. With "say  hi" the second blank belongs to the text.
    std::string_view text = lead.size() > 3 ? lead.substr(4) : std::string_view{};
    return unit.say(text) ? std::string() : no_application(unit, "say");
  }

  std::string_view cmd = trim(line);
  if (cmd.empty()) return {};
  if (cmd == "unplug" || cmd == "plug") {
    if (on_pty) return fmt::format("{}: the unit's UART is on a pseudo-terminal, which stays connected; "
                                   "power-cycle restarts the unit", cmd);
    bool plug = cmd == "plug";
    if (unit.plugged() == plug) return plug ? "plug: the converter is plugged in already" : "unplug: the converter is unplugged already";
    plug ? unit.plug() : unit.unplug();
    return {};
  }
  if (cmd == "power-cycle")
    return unit.power_cycle() ? std::string() : "power-cycle: the converter is unplugged, so the unit has no power";
  if (cmd.starts_with("flood ") || cmd == "flood") {
    // For a bare "flood", substr(5) starts exactly at the end and gives empty text, which the
    // check below turns into the usage answer.
    std::string_view arg = trim(cmd.substr(5));
    long n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (arg.empty() || ec != std::errc{} || end != arg.data() + arg.size() || n < 1 || n > MAX_FLOOD)
      return fmt::format("flood: N must be a whole number from 1 to {}, got '{}'", MAX_FLOOD, arg);
    return unit.flood(n) ? std::string() : no_application(unit, "flood");
  }
  if (cmd == "continue") return unit.resume() ? std::string() : "continue: the unit is not paused";
  if (cmd.starts_with("poke-flash ") || cmd == "poke-flash") {
    std::string_view args = trim(cmd.substr(10));
    const auto blank = args.find(' ');
    // Without a blank, find gives npos and the address is all of the arguments; the value is then
    // missing and the line is refused.
    const auto address = parse_number(args.substr(0, blank), 0xFFFF);
    const auto value = blank == std::string_view::npos ? std::nullopt : parse_number(trim(args.substr(blank)), 0xFF);
    if (!address || !value || *address < protocol::APP_START)
      return fmt::format("poke-flash: wants ADDR VALUE, an address 0x600 to 0xFFFF and a byte 0 to 0xFF, got '{}'", args);
    unit.poke_flash(*address, static_cast<std::uint8_t>(*value));
    return {};
  }
  if (cmd == "help") return std::string(COMMANDS);
  return fmt::format("unknown command '{}'; {}", cmd, COMMANDS);
}

LineReader::LineReader(int fd, std::function<void(const std::string&)> on_line,
                       std::function<void(const std::string&)> on_note)
    : fd_(fd), on_line_(std::move(on_line)), on_note_(std::move(on_note)) {
  // Without the pipe the thread could not be stopped, so none is started. This note runs on the
  // constructing thread.
  if (!util::make_pipe(wake_)) {
    on_note_(fmt::format("cannot read commands: {}", std::strerror(errno)));
    return;
  }
  thread_ = std::thread([this] { run(); });
}

LineReader::~LineReader() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  // Joined before the pipe is closed, so the thread never polls a closed descriptor. A callback
  // still running holds the destructor here. fd_ stays open, as it belongs to the caller.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void LineReader::run() {
  std::string line;
  bool too_long = false;
  auto end_line = [&] {
    if (too_long)
      on_note_(fmt::format("a line of more than {} characters ignored", MAX_LINE));
    else
      on_line_(line);
    line.clear();
    too_long = false;
  };
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      on_note_(fmt::format("cannot wait for commands: {}", std::strerror(errno)));
      return;
    }
    // Looked at before the input, so a stop wins even when more lines are waiting.
    if (p[1].revents) return;
    if (p[0].revents & POLLNVAL) return;  // no standard input at all
    // With no wake event, poll returned because of fd_: data, hang-up or error. The result of read
    // tells which.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      // EIO: a background process may not read its terminal.
      on_note_(fmt::format("cannot read commands from standard input: {}; the unit runs on without them",
                           std::strerror(errno)));
      return;
    }
    if (n == 0) {
      // End of input: a last line without its line end still counts; the unit runs on.
      if (!line.empty() || too_long) end_line();
      return;
    }
    // One read may bring several lines or part of one, so line and too_long live on across reads.
    // Character 4097 of a line sets too_long, and the rest is skipped up to the line end.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        end_line();
      } else if (line.size() < MAX_LINE) {
        line.push_back(buf[i]);
      } else {
        too_long = true;
      }
    }
  }
}

}  // namespace sim
