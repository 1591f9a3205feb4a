#include "dispatch/child_processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "tarnwick_platform/detail/no_destructor.hpp"

namespace tarnwick_host {
namespace {

// Each round kills every child seen; only descendants of those can appear in the next one.
constexpr int kMostRounds = 1000;

std::mutex& spawning_mutex() {
  static tarnwick_platform::detail::NoDestructor<std::mutex> mutex;
  return *mutex;
}

// The parent pid in /proc/PID/stat, or -1. The command name may hold ')' and spaces: the fields
// after it begin after the last ')'.
pid_t parent_of(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  char buffer[1024];
  std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[got] = '\0';
  std::string text(buffer, got);
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return -1;
  // ") S PPID ..."
  return static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

void add_numbers(const char* text, std::set<pid_t>& pids) {
  char* end = nullptr;
  for (const char* at = text;; at = end) {
    long value = std::strtol(at, &end, 10);
    if (end == at) return;
    if (value > 0) pids.insert(static_cast<pid_t>(value));
  }
}

// The children of every thread, as the kernel lists them, and whatever /proc says has us for
// parent (the lists can miss a child while others come and go; the look at /proc cannot).
std::set<pid_t> children() {
  std::set<pid_t> pids;
  const pid_t self = ::getpid();
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
      if (std::FILE* file = std::fopen(path.c_str(), "re")) {
        char buffer[4096];
        std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        buffer[got] = '\0';
        add_numbers(buffer, pids);
      }
    }
    ::closedir(tasks);
  }
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (parent_of(entry->d_name) == self) add_numbers(entry->d_name, pids);
    }
    ::closedir(proc);
  }
  return pids;
}

// Kills and reaps `pid` if it is still our child; says whether it was killed.
bool kill_child(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;  // gone already
  // The pidfd holds the process it was opened for: if that one is ours, it is the one signalled.
  bool ours = parent_of(std::to_string(pid).c_str()) == ::getpid();
  bool killed = ours && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  if (ours) {
    // Killed: it dies at once, so wait for it. Not killable: reap it only if it has ended.
    siginfo_t info{};
    int options = killed ? WEXITED : WEXITED | WNOHANG;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options) !=
               0 &&
           errno == EINTR) {
    }  // ECHILD: reaped elsewhere meanwhile
  }
  ::close(pidfd);
  return killed;
}

// kill_all_children with the spawning lock held.
std::size_t kill_children_now() noexcept {
  std::size_t killed = 0;
  try {
    for (int round = 0; round < kMostRounds; ++round) {
      std::set<pid_t> pids = children();
      std::size_t killed_now = 0;
      for (pid_t pid : pids) killed_now += kill_child(pid) ? 1 : 0;
      killed += killed_now;
      if (killed_now == 0) break;  // none left, or none that can be killed
    }
  } catch (...) {
    // Out of memory for the list: what is left is taken at the next look.
  }
  return killed;
}

}  // namespace

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot become the reaper of the dispatch commands' descendants");
  }
}

std::unique_lock<std::mutex> hold_spawning() { return std::unique_lock(spawning_mutex()); }

std::size_t kill_all_children() noexcept {
  std::lock_guard spawning(spawning_mutex());
  return kill_children_now();
}

void kill_all_children_for_good() noexcept {
  spawning_mutex().lock();  // never unlocked: the process ends next
  kill_children_now();
}

}  // namespace tarnwick_host
