// Starting other programs and ending this one on Windows.
//
// Text crosses the API in the ANSI code page, as the program's own arguments
// arrive; std::filesystem::path does that conversion.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"

namespace process {
namespace {

std::wstring widen(const std::string& text) { return std::filesystem::path(text).wstring(); }

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The write end is inherited by the child; the read end stays ours alone.
bool make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &inherit, 0)) return false;
  return SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

bool same_name(const std::wstring& entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                              TRUE) == CSTR_EQUAL;
}

// The child's environment block: ours, with the options' names set or unset
// (names compare without regard to case, as Windows does).
std::wstring child_environment(const Options& options) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : options.env) names.push_back(widen(name));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      std::wstring entry(e);
      bool overridden = false;
      for (const auto& name : names) overridden = overridden || same_name(entry, name);
      if (!overridden) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  for (std::size_t i = 0; i < options.env.size(); ++i)
    if (!options.env[i].second.empty()) block += names[i] + L'=' + widen(options.env[i].second) + L'\0';
  block += L'\0';
  return block;
}

// Reads one pipe to its end on a thread of its own, so that a child filling
// one pipe while we wait on the other cannot stall. The reader owns the read
// end and closes it: if a read cannot be cancelled (a grandchild holds the
// pipe open, on a system that ignores the cancel), the reader is left behind
// and nothing of ours is torn down under it.
struct Reader {
  HANDLE pipe;
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool done = false;

  static std::shared_ptr<Reader> start(Handle& read_end) {
    auto reader = std::make_shared<Reader>();
    reader->pipe = read_end.h;
    read_end.h = nullptr;
    std::thread([reader] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard lock(reader->mutex);
        reader->text.append(buffer, got);
      }
      std::lock_guard lock(reader->mutex);
      CloseHandle(reader->pipe);
      reader->done = true;
      reader->changed.notify_all();
    }).detach();
    return reader;
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [this] { return done; });
  }

  // Asks a read still under way to give up (the handle is ours until done).
  void cancel() {
    std::lock_guard lock(mutex);
    if (!done) CancelIoEx(pipe, nullptr);
  }

  std::string take() {
    std::lock_guard lock(mutex);
    return std::move(text);
  }
};

}  // namespace

std::optional<Result> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return std::nullopt;

  Handle out_read, out_write, err_read, err_write, null_in;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return std::nullopt;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_in.h == INVALID_HANDLE_VALUE) return std::nullopt;

  // Only these three handles go to the child, so that a child started at the
  // same time on another thread cannot keep our pipes open.
  HANDLE inherited[3] = {null_in.h, out_write.h, err_write.h};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attribute_storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr) != 0;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = err_write.h;
  startup.lpAttributeList = attributes;

  std::wstring line = widen(platform::command_line(argv));
  std::wstring environment = child_environment(options);
  std::wstring cwd = options.cwd.empty() ? std::wstring() : widen(options.cwd);
  PROCESS_INFORMATION child{};
  const BOOL started = listed && CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                                CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                                environment.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                                &startup.StartupInfo, &child);
  DeleteProcThreadAttributeList(attributes);
  out_write.reset();
  err_write.reset();
  null_in.reset();
  if (!started) return std::nullopt;
  Handle process_handle, thread_handle;
  process_handle.h = child.hProcess;
  thread_handle.h = child.hThread;

  auto out = Reader::start(out_read);
  auto err = Reader::start(err_read);

  Result result;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(options.timeout));
  const auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(ms > 0 ? ms : 0);
  };
  if (WaitForSingleObject(child.hProcess, left_ms()) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
  }
  // A grandchild may still hold the pipes; its output is not waited for
  // beyond the child's time, and a little more once the child has ended.
  for (auto* reader : {out.get(), err.get()}) {
    if (reader->wait_until(deadline)) continue;
    result.timed_out = true;
    reader->cancel();
    reader->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  }
  result.out = out->take();
  result.err = err->take();

  DWORD code = 0;
  if (!result.timed_out && GetExitCodeProcess(child.hProcess, &code))
    result.exit_status = static_cast<int>(code);
  else
    result.exit_status = -1;
  return result;
}

}  // namespace process

namespace platform {

// The Windows console keeps no settings of ours to give back: conio reads
// keys without changing the console's mode.
void save_console_state() {}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace platform
