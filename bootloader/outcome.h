#pragma once
// What a step of a pass gives back: its value, or the Failure that stopped
// it. Every step that can fail returns one, from the lowest (a claim, an
// exchange with the unit) up to the pass, so that the reason travels with the
// result and never through state left on the link.
//
//   Outcome<BootloaderInfo> info = read_information(link);
//   if (!info) return info.failure();
//   use(*info);
//
// Threading: a value type; one Outcome is used by one thread at a time.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "bootloader/pass_result.h"

namespace commands {

template <class T = void>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit on purpose
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT: implicit on purpose

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only for an outcome that is ok.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only for an outcome that failed.
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// A step that gives nothing back but can fail.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  // Only for an outcome that failed.
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

// The step went well.
inline Outcome<void> done() { return {}; }

}  // namespace commands
