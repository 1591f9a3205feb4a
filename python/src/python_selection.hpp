// The target selection and the scheduling pass over a Python host's registry: the Python adapter
// of the shared rules (core/target_selection.hpp).
//
// The registry is any object with `list_nodes()` and `list_agents()` returning iterables of
// mappings; records are read in place, in the order a plain Python loop would read them: every
// agent into an index (a dict by node id, the last record for an id winning), then each node in
// turn. The raw `last_heartbeat` value (None when the key is missing) goes unchanged to the
// module's `_parse_timestamp`, looked up once per pass; the age is `(moment -
// parsed).total_seconds()` as Python computes it, so a parsed value that does not subtract from
// the moment fails with the TypeError Python raises. The ids in the decision are the records' own
// `str` objects. A record without "node_id" fails with KeyError('node_id'), its note naming the
// record ("node record at index 3 has no \"node_id\""); a "node_id" that is not a str with a
// TypeError naming the record. The configuration is any object with the three attributes the pass
// reads, each read when it is used.
//
// Where the time goes, and why it is spent this way: keys are interned str objects made once;
// exact dicts are read straight from their tables; `_parse_timestamp` is held for the pass and
// called by vectorcall; the age of an exact `datetime` is computed from its fields through the
// datetime C API (no timedelta is made) whenever Python itself would call no `tzinfo` method
// other than that of a fixed `datetime.timezone`, and the generic subtraction runs otherwise (a
// `tzinfo` subclass gets its `utcoffset` called as Python calls it); the index is presized from
// the agent list's length.
//
// The GIL: held for the whole call, as by Python code, and given up between records the way the
// interpreter gives it up between bytecodes: every few dozen records the pass runs a no-op Python
// function, whose entry honours a pending request from a waiting thread. So a thread that wants the
// GIL waits at most the interpreter's switch interval (sys.getswitchinterval(), 5 ms by default)
// and a little more, also during the index build of a large fleet. While another thread runs, it
// may refresh the registry or change the very lists and records the pass was handed: the pass keeps
// strong references to the lists, the current record and everything it has read, and reads a list
// as a Python `for` loop does (an exact list by index, its length read afresh at each step, so
// entries appended meanwhile are read and removed ones are not; any other iterable through its
// iterator).
//
// Contract: GIL held on entry and on return; Python failures propagate as py::error_already_set,
// the library's own as its exceptions. Runs on the calling thread. The objects passed in are
// borrowed: the caller holds a strong reference to each for the whole call.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_platform::python {

namespace py = pybind11;

// The threshold as a double: any real number (int, float, bool, an object with __float__); text
// and other values fail with a TypeError that names `parameter`.
double seconds_argument(py::handle value, const char* parameter);

// select_test_targets; `now` None means datetime.now(UTC), read once. Returns a ScheduleDecision.
py::object select_test_targets(py::handle registry, double threshold_seconds, py::handle now);

// dispatch_scheduled_tests; returns the ScheduleDecision, whose `eligible` is the very list handed
// to the callback.
py::object scheduling_pass(py::handle registry, py::handle dispatch_fn, py::handle cfg,
                           py::handle now);

}  // namespace tarnwick_platform::python
