// Hands one dispatch to an external program: the command runs without a shell, reads the
// dispatch JSON on its standard input and must exit with status 0 within a time limit.
//
//   tarnwick_host::DispatchCommand runner({"/usr/local/bin/run-tests", "--suite", "smoke"}, 300.0);
//   runner.run("{\"node_ids\": [\"fra-01\"], \"mode\": \"quick\", \"parallel\": 1}\n");
//
// The command gets a process group of its own. When it has exited, or at its time limit, or when
// it is stopped from outside, its process group is killed and so is every descendant it left that
// the program adopted (child_processes.hpp: the program must be a child subreaper, so that one
// that called setsid(2) is reached too); nothing it started outlives the dispatch. Its standard
// error is copied to ours line by line, prefixed with "[dispatch:NAME] " (NAME: the command's file
// name) and escaped (stderr_relay.hpp); its standard output is ours. It inherits our environment
// without secrets and without what was meant for the program alone: TARNWICK_CREDENTIALS_* (the
// provider secrets are for the sync), TARNWICK_DISPATCH_URL (a URL the command overrides),
// PGPASSWORD and PGPASSFILE (the registry's), NOTIFY_SOCKET,
// WATCHDOG_* and LISTEN_* (systemd's, which a command would take for its own).
//
// Thread-safety: `run` may be called from any thread, one call per object at a time (the
// scheduler thread makes every call); `stop_running` from any thread. `run` blocks SIGPIPE on the
// calling thread while it writes, so a command that exits without reading its input never ends the
// process.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/dispatch_abort.hpp"
#include "dispatch/dispatch_fence.hpp"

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
  // `timeout_seconds`: > 0; infinity means no limit. Starts nothing. Throws InputError
  // ("--dispatch-command PROGRAM: ...") when the program does not exist, is not a file or is not
  // executable, so that a wrong name is told at start and not at every pass.
  DispatchCommand(std::vector<std::string> argv, double timeout_seconds);

  // Runs the command once with `input` on its standard input; returns when it has exited with
  // status 0. Throws DispatchError when it cannot be started, exits with another status, is ended
  // by a signal, is still running at the time limit (the limit holds whatever the command writes)
  // or is stopped by `stop_running`. Whatever the outcome, its process group and its adopted
  // descendants are killed and reaped before it returns. Throws std::system_error when a pipe
  // cannot be made.
  // With a `fence` (an elected leader's dispatch) the command also gets TARNWICK_LEADER_TERM, and
  // it is killed the same way, and DispatchError thrown, once the fence's lease lapses: by this
  // thread while it waits, or by a guard process (dispatch_guard.hpp) when this process cannot.
  void run(const std::string& input, const DispatchFence* fence = nullptr) const;

  // Ends the run under way, if there is one, and says whether there was; `run` then throws a
  // DispatchError ending with `reason`. Any thread.
  bool stop_running(const std::string& reason) const noexcept { return abort_->stop(reason); }

  // "run-tests" for a start line: the file name of the program.
  const std::string& name() const noexcept { return name_; }

 private:
  std::vector<std::string> argv_;
  double timeout_seconds_;
  std::string name_;
  std::shared_ptr<DispatchAbort> abort_;
};

// A time limit in seconds as the dispatch sinks' messages show it ("%g": "30", "0.5", "1e+06").
// Pure; any thread.
std::string dispatch_seconds_text(double seconds);

}  // namespace tarnwick_host
