/*
 * Passes trace text to one process-wide sink, or to standard output while that is empty. One mutex
 * covers both swapping the sink and calling it, so a sink must not trace or swap sinks itself.
 * Capture builds on the swap, collecting text until it puts the earlier sink back.
 */
#include "util/trace.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace trace {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

void to_stdout(std::string_view text) {
  // Errors while writing to the console are of no consequence to the caller.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void write(std::string_view text) {
  std::lock_guard lock(sink_mutex());
  auto& sink = current_sink();
  if (sink)
    sink(text);
  else
    to_stdout(text);
}

void line(std::string_view text) {
  std::string s(text);
  // Joined before the write, so that no other thread's text lands between them.
  s += '\n';
  write(s);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink old = std::move(current_sink());
  current_sink() = std::move(sink);
  return old;
}

Sink wrap_sink(const std::function<Sink(Sink)>& wrap) {
  std::lock_guard lock(sink_mutex());
  Sink old = current_sink();
  // `wrap` runs under the lock; if it throws, the old sink stays.
  current_sink() = wrap(old);
  return old;
}

std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

std::string byte_list(std::string_view port_text) {
  // A negative char wraps to its unsigned value: -1 reads 255.
  std::vector<std::uint8_t> bytes(port_text.begin(), port_text.end());
  return byte_list(bytes);
}

struct Capture::State {
  mutable std::mutex mutex;
  std::string text;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink shares ownership, so a copy outliving the Capture stays valid.
  auto st = state_;
  previous_ = set_sink([st](std::string_view t) {
    std::lock_guard lock(st->mutex);
    st->text += t;
  });
}

// Nested captures must end in reverse order.
Capture::~Capture() { set_sink(std::move(previous_)); }

std::string Capture::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->text.clear();
}

}  // namespace trace
