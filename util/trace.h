#pragma once
// The developer trace. Every trace line of the program goes through one sink,
// standard output unless something else is installed, so that tests can
// capture exactly what a person at the console would read.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

using Sink = std::function<void(std::string_view)>;

// Writes text as it stands, with no line break added.
void write(std::string_view text);

// Writes text followed by a line break.
void line(std::string_view text = {});

template <typename... Args>
void print(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Like print, but ends with a blank instead of a line break, so that the next
// trace continues the same line.
template <typename... Args>
void print_on(fmt::format_string<Args...> f, Args&&... args) {
  write(fmt::format(f, std::forward<Args>(args)...) + " ");
}

// Installs a sink; an empty one restores standard output. Returns the old one.
Sink set_sink(Sink sink);
// Replaces the sink with one made from it by `wrap`, with no line traced in
// between, and returns the one it replaced.
Sink wrap_sink(const std::function<Sink(Sink)>& wrap);

// A trace of its own: writes to the sink it was given, or, without one, to
// the process's trace above (so that Capture and standard output see it).
// Threading: a Tracer may be used from several threads when its sink may;
// the process's trace may.
class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(Sink sink) : sink_(std::move(sink)) {}

  void write(std::string_view text) const {
    if (sink_)
      sink_(text);
    else
      trace::write(text);
  }
  void line(std::string_view text = {}) const {
    std::string s(text);
    s += '\n';
    write(s);
  }
  template <typename... Args>
  void print(fmt::format_string<Args...> f, Args&&... args) const {
    line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void print_on(fmt::format_string<Args...> f, Args&&... args) const {
    write(fmt::format(f, std::forward<Args>(args)...) + " ");
  }

 private:
  Sink sink_;
};

// Byte lists in traces read as decimal values in square brackets: [15, 3, 4].
std::string byte_list(const std::vector<std::uint8_t>& bytes);
std::string byte_list(std::string_view port_text);

// Collects everything traced while it lives; restores the previous sink after.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string text() const;
  void clear();
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace trace
