// The upgrade worker: one whole programming pass on a thread of its own.

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <thread>

#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/record.h"
#include "firmware/prog.h"
#include "image/image.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace velmor_upgrade {

commands::PassResult program_builtin_image(msg::Link& link, cmd::Queue& queue) {
  commands::ProgramOptions options;
  options.logapplication = false;
  options.queue = &queue;
  // Why a wait goes on, for the window's second line.
  options.on_wait_reason = [&queue](cmd::WaitReason why) { queue.put(cmd::Waiting{why}); };
  return commands::program_unit(link, prog::prog(), options);
}

ThreadedTask::ThreadedTask(std::shared_ptr<cmd::Queue> queue, int hardware, Pass pass,
                           std::optional<std::filesystem::path> record, util::StopToken stop)
    : queue_(std::move(queue)),
      hardware_(hardware),
      pass_(std::move(pass)),
      record_(std::move(record)),
      stop_(std::move(stop)) {}

void ThreadedTask::start() {
  // The thread runs on its own copy: the queue is shared, everything else is
  // the thread's, so nothing it uses goes away while it waits for a unit.
  std::thread([task = *this]() mutable { task.run(); }).detach();
}

void ThreadedTask::run() {
  // One link per pass, on this thread alone. The running application talks
  // at 115,200 baud on the 4G model and at 4,800 on all others; the entry
  // handshake needs it to ask for a restart.
  msg::Link link(stop_);
  link.application_baudrate = protocol::application_baudrate_for_model(hardware_);
  // Whether the pass got as far as the unit's flash, for what the window
  // says of a failure.
  auto touched = std::make_shared<bool>(false);
  // What the pass did to the flash, for the record.
  auto summary = std::make_shared<commands::PassSummary>();
  link.events.subscribe([touched, summary](const commands::PassEvent& event) {
    if (const auto* e = std::get_if<commands::PhaseEntered>(&event)) {
      if (e->phase == commands::Phase::erasing || e->phase == commands::Phase::writing) *touched = true;
    } else if (const auto* ended = std::get_if<commands::PassEnded>(&event)) {
      *summary = ended->pass;
    }
  });
  record::PassClock clock;
  clock.attach(link);
  // A pass that breaks off is a failed pass, not the end of the program. An
  // exception escapes only from what the pass cannot foresee (running out of
  // memory): the pass stopped there.
  using commands::Failure;
  using commands::Reason;
  commands::PassResult result = Failure{Reason::stopped, "the pass broke off"};
  try {
    result = pass_(link, *queue_);
  } catch (const std::exception& e) {
    trace::print("ThreadedTask: Error! {}", e.what());
    result = Failure{Reason::stopped, fmt::format("the pass broke off: {}", e.what())};
  } catch (...) {
    trace::line("ThreadedTask: Error! The pass broke off.");
  }
  if (!result.ok()) trace::print("ThreadedTask: failure: {} ({})", result.text(), result.name());
  // The key q ends the program as though it had never begun a pass.
  if (stop_.reason().key != 0) return;
  if (record_) {
    const auto row = record::pass_row(link, {hardware_, prog::ver}, {result, *summary}, clock.seconds());
    if (auto error = record::append(*record_, row)) {
      // Ahead of the final event, so the window shows it before it closes.
      trace::print("ThreadedTask: Error! The upgrade record was not written: {}", *error);
      queue_->put(cmd::RecordFailed{*error});
    }
  }
  // The program is ending (a stop signal, the window closed): the converter
  // is given back, and nobody is left to be told.
  if (stop_.requested()) return;
  if (result.ok()) {
    queue_->put(cmd::Succeeded{});
    return;
  }
  // The entry chunk is erased first, and nothing else is touched until it
  // reads back erased: a unit that refused that erase kept its firmware.
  const auto& why = result.failure();
  const bool entry_refused = why.reason == commands::Reason::erase && why.address == image::APP_START;
  cmd::FailedPass failed{why.reason, why.detail, std::nullopt, *touched && !entry_refused};
  if (link.bootloader_info) failed.unit_model = 7000 + link.bootloader_info->hardwareid;
  queue_->put(std::move(failed));
}

}  // namespace velmor_upgrade
