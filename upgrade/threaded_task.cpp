// The upgrade worker: one whole programming pass on a thread of its own.

#include <exception>
#include <thread>

#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "firmware/prog.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace velmor_upgrade {

bool program_builtin_image(msg::Link& link, cmd::Queue& queue) {
  commands::ProgramOptions options;
  options.logapplication = false;
  options.queue = &queue;
  return commands::program_unit(link, prog::prog(), options).ok;
}

ThreadedTask::ThreadedTask(std::shared_ptr<cmd::Queue> queue, int hardware, Pass pass)
    : queue_(std::move(queue)), hardware_(hardware), pass_(std::move(pass)) {}

void ThreadedTask::start() {
  // The thread runs on its own copy: the queue is shared, everything else is
  // the thread's, so nothing it uses goes away while it waits for a unit.
  std::thread([task = *this]() mutable { task.run(); }).detach();
}

void ThreadedTask::run() {
  // One link per pass, on this thread alone. The running application talks
  // at 115,200 baud on the 4G model and at 4,800 on all others; the entry
  // handshake needs it to ask for a restart.
  msg::Link link;
  link.application_baudrate = protocol::application_baudrate_for_model(hardware_);
  bool ok = false;
  try {
    ok = pass_(link, *queue_);
  } catch (const std::exception& e) {
    // A pass that breaks off is a failed pass, not the end of the program.
    trace::print("ThreadedTask: Error! {}", e.what());
  } catch (...) {
    trace::line("ThreadedTask: Error! The pass broke off.");
  }
  queue_->put(std::string(ok ? cmd::SUCCESS : cmd::ERROR));
}

}  // namespace velmor_upgrade
