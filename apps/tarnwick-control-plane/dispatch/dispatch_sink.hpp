// Where `run` sends its dispatches: JSON lines on standard output (the default), an external
// command (dispatch_command.hpp) or an HTTP POST (dispatch_url.hpp). Each gets the same JSON
// object, {"node_ids": [...], "mode": "...", "parallel": N}.
//
//   tarnwick_host::DispatchSink sink = tarnwick_host::make_dispatch_sink(options.dispatch);
//   ControlPlaneLoops loops(registry, sink.dispatch, config, ...);
//   say("dispatches go to " + sink.description);
//
// A dispatch that does not go through throws (DispatchError, or std::system_error for a failed
// write), so that the scheduling pass fails and the scheduler loop reports it and goes on.
//
// Thread-safety: make the sink on the controlling thread; its `dispatch` runs on "cp-scheduler".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch_fence.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// The URL may also come from a file or the environment, where other local users cannot read it
// as they can read the command line.
inline constexpr const char* kDispatchUrlVariable = "TARNWICK_DISPATCH_URL";

struct DispatchSinkOptions {
  std::vector<std::string> command;     // --dispatch-command CMD [ARG...]; empty: not given
  std::optional<std::string> url;       // --dispatch-url URL
  std::optional<std::string> url_file;  // --dispatch-url-file FILE: the URL on its one line
  double timeout_seconds = 300.0;       // --dispatch-timeout SECONDS, for a command or a POST
  std::uint64_t max_url_file_bytes = 1 << 20;  // --max-settings-bytes
  // With a leader lock: the term and lease each dispatch goes under, read as it starts; nullopt
  // when this instance may not dispatch now (the dispatch then fails). Empty without a lock.
  std::function<std::optional<DispatchFence>()> fence;
};

struct DispatchSink {
  tarnwick_platform::control_plane::DispatchFn dispatch;
  // Ends the dispatch under way, if there is one, at once, and says whether there was: the command
  // sink kills the command and all it started, the URL sink drops the POST; the dispatch fails
  // with a message that ends with `reason` ("the program is stopping"). Empty for standard
  // output, which has nothing to wait for. Any thread: for the shut-down, and for the leader lock
  // when leadership is lost.
  std::function<bool(const std::string& reason)> abandon;
  // For the start line: "standard output as JSON lines", "the command run-tests (time limit
  // 300 s)", "POST http://host/path (time limit 300 s)"; never a secret.
  std::string description;
  // What the start should warn about: a URL with secrets given on the command line.
  std::vector<std::string> warnings;
};

// Checks the options and builds the sink. The URL is --dispatch-url, or the one line of
// --dispatch-url-file, or else TARNWICK_DISPATCH_URL when no other sink is asked for (an option
// overrides the environment). Throws InputError for a timeout that is not > 0, for both a
// command and a URL, for both URL options, for a URL file that cannot be read or holds more than
// one line, for a command that cannot be run and for a URL that dispatch_url.hpp refuses. With a
// command, the process becomes a child subreaper (child_processes.hpp), so that nothing a command
// starts can escape the kill after its dispatch.
DispatchSink make_dispatch_sink(const DispatchSinkOptions& options);

}  // namespace tarnwick_host
