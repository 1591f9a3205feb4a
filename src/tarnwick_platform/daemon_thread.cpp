#include "tarnwick_platform/daemon_thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tarnwick_platform/detail/stderr_line.hpp"
#include "tarnwick_platform/one_line.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace tarnwick_platform {

struct DaemonThread::State {
  State(std::string thread_name, std::function<void()> thread_body)
      : name(std::move(thread_name)), body(std::move(thread_body)) {}

  const std::string name;
  // Held until the new thread takes it; from then on the thread alone owns it.
  std::function<void()> body;
  std::atomic<bool> started{false};
  // Set once, as the last thing the thread does with the body (see EndGuard).
  StopEvent ended;
};

namespace {

void report_escape(const std::string& thread_name, const char* what) noexcept {
  try {
    std::string line = "[thread ";
    append_escaped(line, thread_name);
    if (what != nullptr) {
      line += "] ended by an uncaught exception: ";
      append_escaped(line, what);
    } else {
      line += "] ended by a thrown value that is not a std::exception";
    }
    line += '\n';
    // Nothing is reported when standard error is gone: there is no one left to tell.
    (void)detail::write_to_stderr(line);
  } catch (...) {
    // Building the line ran out of memory: say what little can be said without allocating.
    (void)detail::write_to_stderr("[thread ?] ended by an uncaught failure\n");
  }
}

// Runs the body so that nothing escapes it but a forced unwind.
// The forced unwind of glibc is a foreign exception: the runtime binds the handler's reference to a
// null address, which is harmless as long as the handler does not touch it (it only rethrows), but
// which UBSan's null check reports; the check is off for this function alone, and it is kept out
// of line so that inlining does not carry the handler into a checked caller.
__attribute__((no_sanitize("null"), noinline)) void run_body(const std::string& thread_name,
                                                             const std::function<void()>& body) {
  try {
    if (body) {
      body();
    }
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation unwinds the stack with this; swallowing it aborts the process.
    throw;
  } catch (const std::exception& e) {
    report_escape(thread_name, e.what());
  } catch (...) {
    report_escape(thread_name, nullptr);
  }
}

// Marks the end on every way out of the thread, the forced unwind included.
class EndGuard {
 public:
  explicit EndGuard(StopEvent& ended) : ended_(ended) {}
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  ~EndGuard() { ended_.set(); }

 private:
  StopEvent& ended_;
};

}  // namespace

void name_this_thread_in_os(std::string_view name) noexcept {
  // Linux keeps at most 15 bytes of a thread name (16 with the terminating NUL).
  constexpr std::size_t kMaxOsNameBytes = 15;
  std::size_t cut = name.size();
  if (cut > kMaxOsNameBytes) {
    cut = kMaxOsNameBytes;
    // Do not split a UTF-8 sequence: back off while the first dropped byte continues a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
      --cut;
    }
  }
  char os_name[kMaxOsNameBytes + 1] = {};
  name.copy(os_name, cut);
  (void)pthread_setname_np(pthread_self(), os_name);
}

DaemonThread::DaemonThread(std::string name, std::function<void()> body,
                           DaemonThreadOptions options)
    : name_(name),
      daemon_(options.daemon),
      state_(std::make_shared<State>(std::move(name), std::move(body))) {}

DaemonThread::DaemonThread(DaemonThread&&) noexcept = default;
DaemonThread& DaemonThread::operator=(DaemonThread&&) noexcept = default;

DaemonThread::~DaemonThread() = default;

void DaemonThread::start() {
  if (!state_) {
    throw std::logic_error("DaemonThread::start(" + name_ + "): the handle was moved from");
  }
  if (state_->started.exchange(true)) {
    throw std::logic_error("DaemonThread::start(" + name_ + "): the thread was already started");
  }
  try {
    std::thread([state = state_] {
      name_this_thread_in_os(state->name);
      const EndGuard end(state->ended);
      // Declared after the guard, so the body and its captures are gone before the end is marked.
      const std::function<void()> body = std::exchange(state->body, nullptr);
      run_body(state->name, body);
    }).detach();
  } catch (...) {
    state_->started.store(false);
    throw;
  }
}

bool DaemonThread::join(double seconds) {
  if (std::isnan(seconds)) {
    throw std::invalid_argument("DaemonThread::join(" + name_ +
                                "): the time limit is NaN; give a number of seconds (<= 0 does "
                                "not wait, +inf waits until the thread ends)");
  }
  if (!state_ || !state_->started.load()) {
    return false;
  }
  return state_->ended.wait(seconds);
}

bool DaemonThread::is_alive() const noexcept {
  return state_ && state_->started.load() && !state_->ended.is_set();
}

const std::string& DaemonThread::name() const noexcept { return name_; }

bool DaemonThread::daemon() const noexcept { return daemon_; }

}  // namespace tarnwick_platform
