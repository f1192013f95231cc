/*
 * Keeps the one keyboard object the process shares, made on first request unless one was
 * installed, and the locked queue behind scripted keys.
 */
#include "platform/console_keys.h"

#include "util/trace.h"

namespace platform {
namespace {

std::mutex keys_mutex;
std::shared_ptr<ConsoleKeys> current_keys;

}  // namespace

Msvcrt::Msvcrt() { trace::line("WARN: no console keyboard on this platform; keys are ignored."); }

void ScriptedKeys::press(int code) {
  std::lock_guard lock(mutex_);
  keys_.push_back(code);
}

void ScriptedKeys::press_text(std::string_view text) {
  // The cast keeps bytes from 0x80 up positive where char is signed: 0xE9 becomes 233, not -23.
  for (char c : text) press(static_cast<unsigned char>(c));
}

bool ScriptedKeys::kbhit() {
  std::lock_guard lock(mutex_);
  return !keys_.empty();
}

int ScriptedKeys::getch() {
  std::lock_guard lock(mutex_);
  // An empty queue gives a blank at once instead of waiting.
  if (keys_.empty()) return ' ';
  int k = keys_.front();
  keys_.pop_front();
  return k;
}

ConsoleKeys& console_keys() {
  std::lock_guard lock(keys_mutex);
  if (!current_keys) {
    current_keys = make_platform_console_keys();
    if (!current_keys) current_keys = std::make_shared<Msvcrt>();
  }
  return *current_keys;
}

void set_console_keys(std::shared_ptr<ConsoleKeys> keys) {
  std::lock_guard lock(keys_mutex);
  // Installing null makes the next console_keys call create the platform's object again.
  current_keys = std::move(keys);
}

}  // namespace platform
