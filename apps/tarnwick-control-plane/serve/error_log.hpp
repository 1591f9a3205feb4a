// `run`'s reporter of the loops' failures on standard error: the library's line
// "[control-plane:LOOP] error: MESSAGE" with the time in front (log_line.hpp), where the same
// failure of the same loop again within a minute of its last line is counted instead of written.
// A loop that fails a thousand times a second thus writes one line a minute, and the count comes
// with the next line about it:
//
//   [control-plane:scheduler] error: dispatch command "x" exited with status 7
//   [control-plane:scheduler] error: dispatch command "x" exited with status 7 (58211 more times
//   since 2026-12-31T16:20:01.123Z)
//
// A different failure of that loop first writes the count of the one it replaces; `flush` writes
// the counts still held (at the stop). The library's default reporter is left as it is: one line
// per report, for hosts that want every one.
//
//   auto errors = std::make_shared<tarnwick_host::ErrorLog>();
//   errors->report("sync", e.what());     // from a loop thread
//   errors->flush();                      // after the loops have stopped
//
// Thread-safety: any thread; one mutex orders the lines and the counts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick_host {

class ErrorLog {
 public:
  using Writer = std::function<int(std::string_view line)>;  // returns 0 or an errno
  static constexpr std::chrono::seconds kWindow{60};

  // `write`: where the lines go (default: write_log_line).
  explicit ErrorLog(Writer write = {});

  // Writes or counts one failure of `loop`. Throws std::system_error when the line cannot be
  // written, as the library's reporter does, so that a loop without a standard error ends.
  void report(const std::string& loop, const std::string& message);
  // Writes a line for each failure counted since its last line. Never throws.
  void flush() noexcept;

 private:
  struct Held {
    std::string message;
    std::chrono::steady_clock::time_point written;  // when its last line went out
    std::string written_at;                         // the same, as text
    std::uint64_t unwritten = 0;                    // reports since then
  };
  int write_line(const std::string& loop, const Held& held);

  Writer write_;
  std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;  // by loop
};

}  // namespace tarnwick_host
