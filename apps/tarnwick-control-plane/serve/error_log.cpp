/*
 * Keeps one entry per loop; a report either raises that entry's count or writes a line and
 * restarts its window. One mutex covers both the entries and the writing, so a slow writer holds
 * up the other reporters.
 */
#include "serve/error_log.hpp"

#include <system_error>

#include "inputs/log_line.hpp"
#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/one_line.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {

ErrorLog::ErrorLog(Writer write) : write_(write ? std::move(write) : Writer(write_log_line)) {}

int ErrorLog::write_line(const std::string& loop, const Held& held) {
  std::string line = "[control-plane:";
  tarnwick_platform::append_escaped(line, loop);
  line += "] error: ";
  tarnwick_platform::append_escaped(line, held.message);
  if (held.unwritten > 0) {
    line += " (" + std::to_string(held.unwritten) +
            (held.unwritten == 1 ? " more time" : " more times") + " since " + held.written_at +
            ")";
  }
  return write_(line);
}

void ErrorLog::report(const std::string& loop, const std::string& message) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto [found, fresh] = held_.try_emplace(loop);
  Held& held = found->second;
  if (!fresh && held.message == message) {
    // The window runs from the last written line, not the last report: after a line at 0 s,
    // repeats at 10 s and 59 s are counted, and one at 60 s is written with "(2 more times since
    // ...)".
    if (now - held.written < kWindow) {
      ++held.unwritten;
      return;
    }
    // Written again, with the count since its last line.
  } else {
    // Must come before the message is overwritten, since the line names the old failure.
    if (held.unwritten > 0) (void)write_line(loop, held);  // the count of the one it replaces
    held.message = message;
    held.unwritten = 0;
  }
  int error = write_line(loop, held);
  // Updated before the throw below, so a failed write also starts a new window.
  held.written = now;
  held.written_at = tarnwick_platform::rfc3339::format(tarnwick_platform::UTC.now());
  held.unwritten = 0;
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot write to standard error");
  }
}

void ErrorLog::flush() noexcept {
  std::lock_guard lock(mutex_);
  for (auto& [loop, held] : held_) {
    if (held.unwritten == 0) continue;
    try {
      (void)write_line(loop, held);
    } catch (...) {  // out of memory at the stop: the count is lost, nothing else
    }
    held.unwritten = 0;
  }
}

}  // namespace tarnwick_host
