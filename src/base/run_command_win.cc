#include "base/run_command.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/win32.h"

namespace respaldo {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long, so that the user's interruption (a
// flag that the console handler's own thread sets) is seen within one.
constexpr DWORD kSliceMs = 100;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      throw windows_failure("cannot start it", ::GetLastError());
    }
  }
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The started program until it has ended: whatever way this function is
// left, it is stopped and waited for, never left running. It runs in a job of
// its own, and the whole job is stopped: a script's own children (the `ping`
// of `cmd /c ping ...`) would otherwise go on, holding its output open. Once
// it has ended on its own, what it left running (an agent of its secret
// store) is its own business, as on POSIX.
class Child {
 public:
  Child(HANDLE process, Handle job) : process_(process), job_(std::move(job)) {}
  ~Child() {
    if (!ended_on_its_own_) stop();
  }
  Child(Child&& other) noexcept
      : process_(std::move(other.process_)),
        job_(std::move(other.job_)),
        ended_on_its_own_(std::exchange(other.ended_on_its_own_, true)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  HANDLE get() const { return process_.get(); }
  void ended_on_its_own() { ended_on_its_own_ = true; }
  void stop() {
    if (job_) ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

 private:
  Handle process_;
  Handle job_;
  bool ended_on_its_own_ = false;
};

DWORD milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits for `object` until the deadline (false) or the user's interruption
// (throws Interrupted).
bool wait_for(HANDLE object, Clock::time_point deadline) {
  for (;;) {
    throw_if_interrupted();
    const DWORD left = milliseconds_left(deadline);
    const DWORD result = ::WaitForSingleObject(object, std::min(left, kSliceMs));
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT) throw windows_failure("waiting for it", ::GetLastError());
    if (left <= kSliceMs) {
      throw_if_interrupted();
      return false;
    }
  }
}

// What of its output may still come once the program has ended.
constexpr auto kOutputAfterExit = std::chrono::milliseconds(200);

// The pipe for its output. A named one with overlapped reads, since only
// those can be waited for with a time limit (an anonymous pipe's read would
// block until the program writes); its name is this process's and a count,
// and only this one instance of it may exist.
struct OutputPipe {
  Handle read_end;
  Handle write_end;  // inheritable, for the program
};

OutputPipe make_output_pipe() {
  static std::atomic<unsigned> count{0};
  const std::wstring name = L"\\\\.\\pipe\\respaldo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(count.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  OutputPipe pipe;
  pipe.read_end = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!pipe.read_end) throw windows_failure("cannot make a pipe for its output", ::GetLastError());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write_end = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write_end) throw windows_failure("cannot make a pipe for its output", ::GetLastError());
  return pipe;
}

// An overlapped read in progress owns the buffer and the OVERLAPPED until it
// has completed or been cancelled: the owner waits for that before both go.
class PendingRead {
 public:
  explicit PendingRead(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw windows_failure("cannot read its output", ::GetLastError());
  }
  ~PendingRead() { cancel(); }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;

  // Reads what comes next into `out`. Returns false at the end of the output,
  // and when `until` passes first (then with `timed_out` set unless `ended`).
  // The program's own end (`process`) shortens the wait: a program it started
  // may hold the output long after it ended (an agent of a secret store that
  // runs on), and what it wrote is in the pipe by then, so once `ended` is
  // set `until` is at most kOutputAfterExit away. Throws Interrupted when the
  // user interrupts.
  bool read(std::string& out, Clock::time_point& until, bool& timed_out, HANDLE process, bool& ended) {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    ::ResetEvent(event_.get());
    DWORD got = 0;
    if (!::ReadFile(pipe_, buffer_, sizeof buffer_, &got, &overlapped_)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return false;
      if (error != ERROR_IO_PENDING) throw windows_failure("reading its output", error);
      pending_ = true;
      for (;;) {
        throw_if_interrupted();
        const DWORD left = milliseconds_left(until);
        const HANDLE objects[] = {event_.get(), process};
        const DWORD result = ::WaitForMultipleObjects(ended ? 1 : 2, objects, FALSE, std::min(left, kSliceMs));
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
          ended = true;
          until = std::min(until, Clock::now() + kOutputAfterExit);
          continue;
        }
        if (result != WAIT_TIMEOUT) throw windows_failure("waiting for it", ::GetLastError());
        if (left <= kSliceMs) {
          throw_if_interrupted();
          if (!ended) timed_out = true;
          return false;
        }
      }
      pending_ = false;
      if (!::GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
        const DWORD result = ::GetLastError();
        if (result == ERROR_BROKEN_PIPE) return false;
        throw windows_failure("reading its output", result);
      }
    }
    out.append(buffer_, got);
    return true;
  }

 private:
  void cancel() {
    if (!pending_) return;
    ::CancelIoEx(pipe_, &overlapped_);
    DWORD got = 0;
    ::GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
    pending_ = false;
  }

  HANDLE pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  char buffer_[16384];
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This program's environment with `changes` made, as the block
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: "NAME=value" texts,
// each ended by a NUL, the block by one more, sorted by name without regard
// to case as Windows keeps it.
std::wstring changed_environment_block(const CommandEnvironment& changes) {
  std::vector<std::wstring> removed;
  for (const auto& name : changes.removed) removed.push_back(wide_from_utf8(name));
  for (const auto& [name, value] : changes.set) removed.push_back(wide_from_utf8(name));
  std::vector<std::wstring> entries;
  wchar_t* own = ::GetEnvironmentStringsW();
  if (own != nullptr) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names of the drives' current folders ("=C:=C:\\...") start with "=".
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      if (std::none_of(removed.begin(), removed.end(), [&](const std::wstring& r) { return same_name(name, r); })) {
        entries.emplace_back(text);
      }
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : changes.set) entries.push_back(wide_from_utf8(name) + L"=" + wide_from_utf8(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The started program, its output going to `output`; the rest as
// run_command_for_output says.
Child start(const std::vector<std::string>& argv, HANDLE output, const CommandEnvironment& environment) {
  std::wstring command_line;
  try {
    command_line = wide_from_utf8(windows_command_line(argv));
  } catch (const Failure& failure) {
    throw Failure(std::string("cannot start it: ") + failure.what());
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));
  if (!null_input) throw windows_failure("cannot open the null device for its input", ::GetLastError());
  // Its error stream is ours: an inheritable copy of our handle, or the null
  // device when ours cannot be copied (none, or a console it could not use).
  Handle error_stream;
  HANDLE own_error = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (own_error != nullptr && own_error != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own_error, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    error_stream = Handle(copy);
  } else {
    error_stream = Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));
    if (!error_stream) throw windows_failure("cannot open the null device for its errors", ::GetLastError());
  }

  // Only these three handles go to the program, whatever else of ours is
  // inheritable at the time.
  HANDLE inherited[] = {null_input.get(), output, error_stream.get()};
  const AttributeList attributes(1);
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    throw windows_failure("cannot start it", ::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error_stream.get();
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION started{};
  std::wstring block;
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (!environment.set.empty() || !environment.removed.empty()) {
    block = changed_environment_block(environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  // CREATE_NO_WINDOW: a console program gets no window of its own, which a
  // scheduled task would otherwise flash up or leave behind. Suspended until
  // it is in its job, so that nothing it starts escapes the job.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                        block.empty() ? nullptr : block.data(), nullptr, &startup.StartupInfo, &started)) {
    throw windows_failure("cannot start it", ::GetLastError());
  }
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  // Without a job (one the system refuses) the program alone is stopped.
  if (job && !::AssignProcessToJobObject(job.get(), started.hProcess)) job.reset();
  Child child(started.hProcess, std::move(job));
  const Handle thread(started.hThread);
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    throw windows_failure("cannot start it", ::GetLastError());
  }
  return child;
}

// Waits for the program until the deadline, and stops it then.
CommandOutcome wait_for_end(Child& child, Clock::time_point deadline) {
  CommandOutcome outcome;
  if (!wait_for(child.get(), deadline)) {
    child.stop();
    outcome.end = CommandOutcome::End::kTimedOut;
    return outcome;
  }
  child.ended_on_its_own();
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.get(), &code)) throw windows_failure("waiting for it", ::GetLastError());
  outcome.end = CommandOutcome::End::kExited;
  outcome.code = code;
  return outcome;
}

}  // namespace

CommandOutcome run_command_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                                      std::size_t most_output, const CommandEnvironment& environment) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  OutputPipe output = make_output_pipe();
  Child child = start(argv, output.write_end.get(), environment);
  // Only the program holds the write end now, so the output ends when it does.
  output.write_end.reset();

  CommandOutcome outcome;
  {
    PendingRead reading(output.read_end.get());
    bool timed_out = false;
    bool ended = false;
    Clock::time_point until = deadline;
    // Looked at before every read too: output that keeps trickling in does
    // not keep the wait going.
    for (;;) {
      if (Clock::now() >= until) {
        timed_out = !ended;
        break;
      }
      if (!reading.read(outcome.output, until, timed_out, child.get(), ended)) break;
      if (outcome.output.size() > most_output) {
        child.stop();
        outcome.output.resize(most_output);
        outcome.end = CommandOutcome::End::kOutputTooLarge;
        return outcome;
      }
    }
    if (timed_out) {
      child.stop();
      outcome.end = CommandOutcome::End::kTimedOut;
      return outcome;
    }
  }
  const CommandOutcome ended = wait_for_end(child, deadline);
  outcome.end = ended.end;
  outcome.code = ended.code;
  return outcome;
}

CommandOutcome run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                           const CommandEnvironment& environment) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle null_output(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr));
  if (!null_output) throw windows_failure("cannot open the null device for its output", ::GetLastError());
  Child child = start(argv, null_output.get(), environment);
  return wait_for_end(child, deadline);
}

}  // namespace respaldo
