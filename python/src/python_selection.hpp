// The library's target selection and scheduling pass, run over Python objects.
//
// The registry is any object with `list_nodes()` and `list_agents()` returning iterables of
// mappings; records are read in place. The raw `last_heartbeat` value (None when the key is
// missing) goes unchanged to the module's `_parse_timestamp`; the age is Python's own
// `(moment - parsed).total_seconds()`, so a parsed value that does not subtract from the moment
// fails with the TypeError Python raises. A record without "node_id" fails with KeyError
// 'node_id', as subscription does; a "node_id" that is not a str with a TypeError naming the
// record. The configuration is any object with the three attributes the pass reads, each read
// when it is used.
//
// Contract: the GIL is held for the whole call (every step but the index probes touches Python
// objects); Python failures propagate as py::error_already_set, the library's own as its
// exceptions (TypeError for a node id that is not text). Runs on the calling thread. The objects
// passed in are borrowed: the caller holds a strong reference to each for the whole call, since
// the host's code the call runs may drop every other.
#pragma once

#include <pybind11/pybind11.h>

#include "tarnwick_platform/core/schedule_decision.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

// The threshold as a double: any real number (int, float, bool, an object with __float__); text
// and other values fail with a TypeError that names `parameter`.
double threshold_seconds(py::handle value, const char* parameter);

// select_test_targets; `now` None means datetime.now(UTC), read once.
control_plane::ScheduleDecision select_targets(py::handle registry, double threshold_seconds,
                                               py::handle now);

// dispatch_scheduled_tests. When the callback is called, `*dispatched_ids` (if not null) is set to
// the very list it was given.
control_plane::ScheduleDecision scheduling_pass(py::handle registry, py::handle dispatch_fn,
                                                py::handle cfg, py::handle now,
                                                py::object* dispatched_ids = nullptr);

}  // namespace tarnwick_platform::python
