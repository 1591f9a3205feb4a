#include "input_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace tarnwick_host {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw InputError(path + ": cannot read: " + std::strerror(error));
}

}  // namespace

// POSIX calls rather than std::ifstream: a stream reports neither why an open failed nor that the
// path is a directory, and both belong in the message.
std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    fail(path, EISDIR);
  }
  std::string text;
  // Reserving the file's size up front avoids reallocations that would leave stray copies of the
  // text (a credentials file holds secrets) in freed memory; the stack buffer is wiped for the
  // same reason.
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::explicit_bzero(buffer, sizeof buffer);
      ::close(fd);
      fail(path, error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buffer, sizeof buffer);
  ::close(fd);
  return text;
}

simdjson::padded_string read_padded_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    // A FIFO, a device or an empty file: its size says nothing, so read it as a stream.
    ::close(fd);
    std::string text = read_text_file(path);
    return simdjson::padded_string(text);
  }
  simdjson::padded_string text(static_cast<std::size_t>(info.st_size));
  if (text.data() == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  std::size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      fail(path, error);
    }
    filled += static_cast<std::size_t>(n);
  }
  char probe;
  ssize_t more = filled == text.size() ? ::read(fd, &probe, 1) : 0;
  ::close(fd);
  if (filled == text.size() && more == 0) return text;
  // The file changed size while it was read (an editor rewriting it): read it again as a stream.
  std::string again = read_text_file(path);
  return simdjson::padded_string(again);
}

}  // namespace tarnwick_host
