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

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch_fence.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

struct DispatchSinkOptions {
  std::vector<std::string> command;  // --dispatch-command CMD [ARG...]; empty: not given
  std::optional<std::string> url;    // --dispatch-url URL
  double timeout_seconds = 300.0;    // --dispatch-timeout SECONDS, for a command or a POST
  // With a leader lock: the term and lease each dispatch goes under, read as it starts; nullopt
  // when this instance may not dispatch now (the dispatch then fails). Empty without a lock.
  std::function<std::optional<DispatchFence>()> fence;
};

struct DispatchSink {
  tarnwick_platform::control_plane::DispatchFn dispatch;
  // Ends a dispatch still under way and says whether there was one (the command sink kills its
  // command and its process group, the URL sink aborts its POST); empty for standard output.
  // For the shut-down, and for the leader lock when leadership is lost. Any thread.
  std::function<bool()> abandon;
  // For the start line: "standard output as JSON lines", "the command run-tests (time limit
  // 300 s)", "POST http://host/path (time limit 300 s)"; never a secret.
  std::string description;
};

// Checks the options and builds the sink. Throws InputError for a timeout that is not > 0, for
// both a command and a URL, and for a URL that dispatch_url.hpp refuses.
DispatchSink make_dispatch_sink(const DispatchSinkOptions& options);

}  // namespace tarnwick_host
