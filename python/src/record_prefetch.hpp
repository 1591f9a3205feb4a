// Starting the memory fetches of the next records of a Python selection before they are read.
//
// At a million records the dicts, their key tables, the id strings and the agent index lie far
// outside the caches, and a pass that reads them one after another waits on each miss in turn.
// So before it reads a batch of records, the pass *peeks* at them: it follows the pointers from
// the list to each record, its key table, its "node_id" and the index slot that id hashes to,
// prefetching each step's memory for the next, a batch at a time, and then reads the records for
// real, one at a time, in order:
//
//   RecordPrefetch ahead(index);
//   ahead.nodes(list, first, count);   // hints for list[first .. first+count)
//   for (...) { /* read each record as usual */ }
//
// A peek is only a hint: it runs no Python code, changes nothing, and nothing it finds is used
// afterwards (a record read later is read afresh, so a list or record that the host's code
// changes in between is read as it then stands). It looks only at exact lists and tuples of exact
// dicts whose keys are all exact str: looking a str up in such a dict compares strings in C and can
// call no `__eq__`. Telling those dicts apart needs one field of CPython 3.11's dict key table,
// whose layout is not part of the C API: foreign/cpython_internals.hpp reads it, once proved at
// import, and where it is not (another version, the portable build, a failed check) the peeks are
// left out (the pass is then only slower).
//
// Contract: GIL held; no Python code is run and no reference is taken or dropped.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "agent_index.hpp"
#include "foreign/cpython_internals.hpp"
#include "tarnwick_platform/core/selection_walk.hpp"

namespace tarnwick_platform::python {

class RecordPrefetch {
 public:
  // Records per batch: the walks' shared figure (core/selection_walk.hpp says why it is what it
  // is).
  static constexpr std::size_t kBatch = core::kSelectionBatch;

  RecordPrefetch(const AgentIndex& index, PyObject* node_id_key, PyObject* heartbeat_key)
      : index_(index), node_id_key_(node_id_key), heartbeat_key_(heartbeat_key) {}

  // Hints for the node records list[first .. first+count) of an exact list or tuple, and for their
  // agents' records and heartbeats in the index.
  void nodes(PyObject* list, std::size_t first, std::size_t count) const {
    PyObject* items[kBatch];
    const std::size_t n = batch_of(list, first, count, items);
    if (n == 0) return;
    for (std::size_t k = 0; k < n; ++k) prefetch_keys(items[k]);
    Py_hash_t hashes[kBatch];
    for (std::size_t k = 0; k < n; ++k) hashes[k] = id_hash(items[k]);
    for (std::size_t k = 0; k < n; ++k) {
      if (hashes[k] != -1) index_.prefetch_slot(hashes[k]);
    }
    PyObject* agents[kBatch];
    for (std::size_t k = 0; k < n; ++k) {
      agents[k] = hashes[k] != -1 ? index_.peek(hashes[k]) : nullptr;
      if (agents[k] != nullptr) __builtin_prefetch(agents[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (agents[k] != nullptr) prefetch_keys(agents[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (agents[k] == nullptr) continue;
      // Heartbeat text of up to 80 characters lies in the str's first two lines.
      if (PyObject* beat = peek(agents[k], heartbeat_key_)) {
        __builtin_prefetch(beat);
        __builtin_prefetch(reinterpret_cast<const char*>(beat) + 64);
      }
    }
  }

  // Hints for the agent records list[first .. first+count) of an exact list or tuple: their ids and
  // the index slots those ids go to.
  void agents(PyObject* list, std::size_t first, std::size_t count) const {
    PyObject* items[kBatch];
    const std::size_t n = batch_of(list, first, count, items);
    for (std::size_t k = 0; k < n; ++k) prefetch_keys(items[k]);
    // Nothing runs between these loops that could change a record, so each id peeked at is still
    // its record's (and alive) when its hash is read.
    PyObject* ids[kBatch];
    for (std::size_t k = 0; k < n; ++k) {
      ids[k] = peek(items[k], node_id_key_);
      if (ids[k] != nullptr) __builtin_prefetch(ids[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (Py_hash_t hash = cached_hash(ids[k]); hash != -1) index_.prefetch_slot(hash);
    }
  }

 private:
  // Borrowed pointers to list[first ..] (at most kBatch, fewer at the list's end), each fetched.
  static std::size_t batch_of(PyObject* list, std::size_t first, std::size_t count,
                              PyObject** items) {
    const bool is_list = PyList_CheckExact(list);
    if (!foreign::dict_layout_engaged() || (!is_list && !PyTuple_CheckExact(list))) return 0;
    const auto size =
        static_cast<std::size_t>(is_list ? PyList_GET_SIZE(list) : PyTuple_GET_SIZE(list));
    std::size_t n = 0;
    for (std::size_t j = first; j < size && n < count && n < kBatch; ++j, ++n) {
      const auto at = static_cast<Py_ssize_t>(j);
      items[n] = is_list ? PyList_GET_ITEM(list, at) : PyTuple_GET_ITEM(list, at);
      __builtin_prefetch(items[n]);
    }
    return n;
  }

  // Fetches the start of a combined dict's key table (its head, indices and first entries).
  static void prefetch_keys(PyObject* record) {
    if (!PyDict_CheckExact(record)) return;
    const char* keys = foreign::dict_keys_table(record);
    if (keys == nullptr) return;
    for (int line = 0; line < 3; ++line) __builtin_prefetch(keys + 64 * line);
  }

  // The hash of the record's "node_id" when it is an exact str whose hash is already known, or -1.
  Py_hash_t id_hash(PyObject* record) const { return cached_hash(peek(record, node_id_key_)); }

  // The hash an id peeked at has cached when it is an exact str, or -1 (none, or nullptr).
  static Py_hash_t cached_hash(PyObject* id) {
    if (id == nullptr || !PyUnicode_CheckExact(id)) return -1;
    return foreign::str_cached_hash(id);
  }

  // record[key] for an exact dict with str keys only, borrowed, or nullptr; runs no Python code.
  static PyObject* peek(PyObject* record, PyObject* key) {
    if (!PyDict_CheckExact(record) || !foreign::dict_has_only_str_keys(record)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr) PyErr_Clear();  // not found; nothing else can fail here
    return value;
  }

  const AgentIndex& index_;
  PyObject* node_id_key_;
  PyObject* heartbeat_key_;
};

}  // namespace tarnwick_platform::python
