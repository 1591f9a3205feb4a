// Hands one dispatch to an external program: the command runs without a shell, reads the
// dispatch JSON on its standard input and must exit with status 0 within a time limit.
//
//   tarnwick_host::DispatchCommand runner({"/usr/local/bin/run-tests", "--suite", "smoke"}, 300.0);
//   runner.run("{\"node_ids\": [\"fra-01\"], \"mode\": \"quick\", \"parallel\": 1}\n");
//
// The command gets a process group of its own, so that a timeout kills it and everything it
// started. Its standard error is copied to ours line by line, each line prefixed with
// "[dispatch:NAME] " (NAME: the command's file name) and control characters escaped; its
// standard output is ours. It inherits our environment without the TARNWICK_CREDENTIALS_*
// variables: provider secrets are for the sync, not for the test runner.
//
// Thread-safety: `run` may be called from any thread, one call per object at a time (the
// scheduler thread makes every call). It blocks SIGPIPE on the calling thread while it writes, so
// a command that exits without reading its input never ends the process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch_fence.hpp"

namespace tarnwick_host {

// A dispatch that did not go through: the command could not start, failed, or ran out of time;
// the HTTP target was unreachable or refused. The message says which, without any secret.
class DispatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DispatchCommand {
 public:
  // `argv`: the program (looked up on PATH when it has no slash) and its arguments; not empty.
  // `timeout_seconds`: > 0; infinity means no limit. Starts nothing.
  DispatchCommand(std::vector<std::string> argv, double timeout_seconds);

  // Runs the command once with `input` on its standard input; returns when it has exited with
  // status 0. Throws DispatchError when it cannot be started, exits with another status, is ended
  // by a signal, or is still running after the time limit (it and its process group are then
  // killed with SIGKILL and reaped). Throws std::system_error when a pipe cannot be made.
  // With a `fence` (an elected leader's dispatch) the command also gets TARNWICK_LEADER_TERM, and
  // it is killed the same way, and DispatchError thrown, once the fence's lease lapses: by this
  // thread while it waits, or by a guard process (dispatch_guard.hpp) when this process cannot.
  void run(const std::string& input, const DispatchFence* fence = nullptr) const;

  // Kills the command that `run` is waiting for, with its process group (SIGKILL), if there is
  // one, and says whether there was; `run` then fails as for a command ended by a signal. For the
  // shut-down, when the stop ran out while a dispatch was still running. Any thread.
  bool kill_running() const noexcept;

  // "run-tests" for a start line: the file name of the program.
  const std::string& name() const noexcept { return name_; }

 private:
  struct Shared {
    std::mutex mutex;
    pid_t group = 0;  // the running command's process group, 0 when none
  };
  class Running;

  std::vector<std::string> argv_;
  double timeout_seconds_;
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick_host
