// The target selection and the scheduling pass over a Python host's registry: the Python adapter
// of the shared rules (core/target_selection.hpp).
//
// The face (tarnwick_platform/control_plane.py) calls the registry and hands over the two lists
// it returned: any iterables of records, read in place, in the order a plain Python loop reads
// them: every agent into an index (a dict's semantics by node id, the last record for an id
// winning), then each node in turn. A record is read as the face's Python would read it: its id
// as `record["node_id"]`, its "lifecycle" and "last_heartbeat" as `record.get(key)` (an exact
// dict straight from its table, anything else through its own methods), and the lifecycle
// compared with `== "decommissioned"` (an exact str by its text, anything else by its `__eq__`).
// The raw heartbeat goes unchanged to the module's `_parse_timestamp`; the age is `(moment -
// parsed).total_seconds()` as Python computes it, so a parsed value that does not subtract from
// the moment fails with the TypeError Python raises. The ids in the decision are the records' own
// objects, of any hashable kind. An exact dict without "node_id" fails with KeyError('node_id'),
// its note naming the record ("node record at index 3 has no \"node_id\""); another record's
// own exception from its subscription propagates as it is.
//
// Where the time goes, and why it is spent this way: keys are interned str objects made once;
// exact dicts are read straight from their tables; `_parse_timestamp` is found in the module's
// namespace (an exact dict, by an interned key whose hash is kept) and called by vectorcall; the
// age of an exact `datetime` is computed from its fields through the datetime C API (no timedelta
// is made) whenever Python itself would call no `tzinfo` method other than that of a fixed
// `datetime.timezone` (whose C `utcoffset` is called directly), and the generic subtraction runs
// otherwise (a `tzinfo` subclass gets its `utcoffset` called as Python calls it); the index is
// presized from the agent list's length. A pass over many records hands the GIL to a waiting
// thread at its end, before the host lets go of the decision. While the pass fills the decision's
// exact lists, those that hold only ids the cyclic collector does not track (str, int) are kept
// out of it (`gc.is_tracked` says False until the pass returns): a collection that another
// thread's allocations start mid-pass would otherwise visit every id listed so far.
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

// Makes what every selection uses (the datetime C API, the interned keys), once; the module's
// import calls it, so that no selection makes them (making them imports). GIL held.
void prepare_selection();

// The threshold as a double: any real number (int, float, bool, an object with __float__); text
// and other values fail with a TypeError that names `parameter`.
double seconds_argument(py::handle value, const char* parameter);

// The walk of select_test_targets: reads `agents` into the index, then sorts each of `nodes` into
// the four lists of `decision` (read once from it, appended to as `list.append` does), measuring
// each heartbeat against `moment` with `threshold` seconds. `_parse_timestamp` is looked up in
// `module_globals` (the face's namespace) at each heartbeat.
void select_into(py::handle decision, py::handle nodes, py::handle agents, double threshold,
                 py::handle moment, py::handle module_globals);

}  // namespace tarnwick_platform::python
