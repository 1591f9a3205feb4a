// One report line on standard error, from any thread and at any time, the process's exit included.
//
// A report (a daemon thread's escaped failure, the loops' default error callback) is built whole in
// memory and handed to write(2) in one call, so that the lines of threads failing together do not
// interleave and no stdio lock is taken (another thread may hold it, or stdio may be gone at exit):
//
//   std::string line = "[thread ";
//   detail::append_on_one_line(line, name);  // a line break in `name` is written as \n
//   line += "] ended\n";
//   if (const int error = detail::write_to_stderr(line)) {
//     throw std::system_error(error, std::generic_category(), "cannot write to standard error");
//   }
//
// Thread-safety: both functions touch nothing but their arguments and file descriptor 2.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tarnwick_platform/one_line.hpp"

namespace tarnwick_platform::detail {

// Appends `text` to `out` with control characters escaped (append_escaped of one_line.hpp: a line
// break is written as \n, ESC as \x1b), so that a report stays one line whatever a name or a
// message holds and sends no command to a terminal. Throws std::bad_alloc only.
inline void append_on_one_line(std::string& out, std::string_view text) {
  append_escaped(out, text);
}

// Writes all of `text` to standard error: one write(2) call, followed by more only after a partial
// write (a full pipe, a signal); a call interrupted before it wrote anything (EINTR) is repeated.
// Returns 0 once everything is written, or the errno of the call that failed (EBADF when standard
// error is closed, EPIPE, ...), after which nothing more is tried. Never throws, never allocates.
inline int write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace tarnwick_platform::detail
