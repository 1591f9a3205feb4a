#include "inputs/log_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tarnwick_platform/detail/stderr_line.hpp"

namespace tarnwick_host {
namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it is inherited by children
// whose stderr may go elsewhere, so it counts only when it names our own standard error.
bool journal_is_stderr() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (!value || !*value) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

}  // namespace

bool stderr_is_journal() {
  static const bool journal = journal_is_stderr();
  return journal;
}

std::string log_time_prefix() {
  if (stderr_is_journal()) return {};
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ ", static_cast<int>(millis.count()));
  return text;
}

int write_log_line(std::string_view line) {
  std::string whole = log_time_prefix();
  whole.reserve(whole.size() + line.size() + 1);
  whole += line;
  whole += '\n';
  return tarnwick_platform::detail::write_to_stderr(whole);
}

}  // namespace tarnwick_host
