// One report line on standard error, from any thread and at any time, the process's exit included.
//
// A report (a daemon thread's escaped failure, the loops' default error callback) is built whole in
// memory, kept on one line by append_escaped (one_line.hpp), and handed to write(2) in one call, so
// that the lines of threads failing together do not interleave and no stdio lock is taken (another
// thread may hold it, or stdio may be gone at exit):
//
//   std::string line = "[thread ";
//   append_escaped(line, name);  // a line break in `name` is written as \n
//   line += "] ended\n";
//   if (const int error = detail::write_to_stderr(line)) {
//     throw std::system_error(error, std::generic_category(), "cannot write to standard error");
//   }
//
// Thread-safety: touches nothing but its argument and file descriptor 2.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tarnwick_platform::detail {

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
