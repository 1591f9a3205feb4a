#include "inputs/input_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "inputs/input_error.hpp"
#include "tarnwick_platform/detail/secret_string.hpp"

namespace tarnwick_host {
namespace {

[[noreturn]] void cannot_read(const std::string& path, int error) {
  throw InputError(path + ": cannot read: " + std::strerror(error));
}

[[noreturn]] void too_large(const std::string& path, const InputLimit& limit) {
  std::string message =
      path + ": is larger than the limit of " + bytes_text(limit.max_bytes) + " for this input";
  if (!limit.option.empty()) message += " (" + std::string(limit.option) + " changes it)";
  throw InputError(message);
}

// Closes the descriptor and wipes the read buffer however the read ends: the text may be secret.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    ::explicit_bzero(buffer, sizeof buffer);
    ::close(fd_);
  }
  int fd() const noexcept { return fd_; }
  char buffer[64 * 1024];

 private:
  int fd_;
};

// Makes room for `more` bytes after the text. Growing by hand rather than letting the string
// reallocate, so that the old copy of the text is wiped before it is freed.
void make_room(std::string& text, std::size_t more) {
  std::size_t needed = text.size() + more;
  if (needed <= text.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(needed, 2 * text.capacity()));
  bigger.assign(text);
  tarnwick_platform::detail::wipe(text);
  text.swap(bigger);
}

// Waits until the pipe has data or its writer is gone; false when the deadline passed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd entry {
      .fd = fd, .events = POLLIN, .revents = 0
    };
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let read() report the error
  }
}

// An input file opened and checked: what it is, and that a regular one is within the limit.
struct OpenedInput {
  explicit OpenedInput(int fd) noexcept : file(fd) {}
  OpenFile file;
  struct stat before {};
  bool regular = false;
};

std::unique_ptr<OpenedInput> open_input(const std::string& path, const InputLimit& limit) {
  // O_NONBLOCK: opening a FIFO does not wait for its writer (the wait is bounded below), and
  // opening a device has no side effect before it is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) cannot_read(path, errno);
  auto opened = std::make_unique<OpenedInput>(fd);
  if (::fstat(fd, &opened->before) != 0) cannot_read(path, errno);
  const mode_t mode = opened->before.st_mode;
  if (S_ISDIR(mode)) cannot_read(path, EISDIR);
  opened->regular = S_ISREG(mode);
  if (!opened->regular && !S_ISFIFO(mode) && !S_ISSOCK(mode)) {
    throw InputError(path + ": is a device, not a file; give a regular file or a pipe");
  }
  if (opened->regular && static_cast<std::uint64_t>(opened->before.st_size) > limit.max_bytes) {
    too_large(path, limit);
  }
  return opened;
}

// Refuses a regular file whose size or modification time moved while it was read, or whose
// length read differs from its size.
void check_unchanged(const std::string& path, const OpenedInput& opened, std::size_t length_read) {
  struct stat after {};
  if (::fstat(opened.file.fd(), &after) != 0) cannot_read(path, errno);
  if (!same_file_stamp(opened.before, after) ||
      static_cast<std::uint64_t>(after.st_size) != length_read) {
    throw InputError(path +
                     ": changed while it was read (its size or modification time moved), "
                     "so it is not used; write it to another name and rename it into place");
  }
}

// Reads the rest of the file into `text`, within the limit; for a pipe within kPipeTimeout too.
void read_stream(const std::string& path, const InputLimit& limit, OpenedInput& opened,
                 std::string& text, const std::function<void()>& between_reads) {
  OpenFile& file = opened.file;
  const auto deadline = std::chrono::steady_clock::now() + kPipeTimeout;
  for (;;) {
    if (!opened.regular && !wait_readable(file.fd(), deadline)) {
      throw InputError(path + ": the pipe did not end within " +
                       std::to_string(kPipeTimeout.count()) + " s");
    }
    ssize_t n = ::read(file.fd(), file.buffer, sizeof file.buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cannot_read(path, errno);
    }
    if (text.size() + static_cast<std::uint64_t>(n) > limit.max_bytes) too_large(path, limit);
    make_room(text, static_cast<std::size_t>(n));
    text.append(file.buffer, static_cast<std::size_t>(n));
    if (between_reads) between_reads();
  }
}

std::string read_all(const std::string& path, const InputLimit& limit,
                     const std::function<void()>& between_reads) {
  std::unique_ptr<OpenedInput> opened = open_input(path, limit);
  std::string text;
  if (opened->regular) text.reserve(static_cast<std::size_t>(opened->before.st_size));
  try {
    read_stream(path, limit, *opened, text, between_reads);
    if (opened->regular) check_unchanged(path, *opened, text.size());
  } catch (...) {
    tarnwick_platform::detail::wipe(text);  // the text may be secret
    throw;
  }
  return text;
}

simdjson::padded_string read_padded(const std::string& path, const InputLimit& limit) {
  std::unique_ptr<OpenedInput> opened = open_input(path, limit);
  const auto size = static_cast<std::size_t>(opened->before.st_size);
  if (!opened->regular || size == 0) {
    // A pipe, or a file whose size says nothing (empty, or in /proc): read it as a stream.
    std::string text;
    read_stream(path, limit, *opened, text, {});
    if (opened->regular) check_unchanged(path, *opened, text.size());
    return simdjson::padded_string(text);
  }
  simdjson::padded_string text(size);
  if (text.data() == nullptr) throw std::bad_alloc();
  std::size_t filled = 0;
  for (;;) {
    // One byte more than the size asks for: a file that grew reads past it.
    char* into = filled < size ? text.data() + filled : opened->file.buffer;
    std::size_t room = filled < size ? size - filled : 1;
    ssize_t n = ::read(opened->file.fd(), into, room);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cannot_read(path, errno);
    }
    filled += static_cast<std::size_t>(n);
    if (filled > size) break;
  }
  check_unchanged(path, *opened, filled);
  return text;
}

}  // namespace

bool same_file_stamp(const struct stat& a, const struct stat& b) noexcept {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

std::string read_input_file(const std::string& path, const InputLimit& limit) {
  try {
    return read_all(path, limit, {});
  } catch (const std::bad_alloc&) {
    throw InputError(path + ": not enough memory to read it");
  }
}

std::string read_input_file_observed(const std::string& path, const InputLimit& limit,
                                     const std::function<void()>& between_reads) {
  return read_all(path, limit, between_reads);
}

simdjson::padded_string read_padded_input_file(const std::string& path, const InputLimit& limit) {
  try {
    return read_padded(path, limit);
  } catch (const std::bad_alloc&) {
    throw InputError(path + ": not enough memory to read it");
  }
}

std::string bytes_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  std::uint64_t whole = bytes;
  while (whole >= 1024 && whole % 1024 == 0 && unit + 1 < std::size(kUnits)) {
    whole /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  return std::to_string(whole) + " " + kUnits[unit] + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace tarnwick_host
