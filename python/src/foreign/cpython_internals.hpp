// FOREIGN LAYOUT: the only file of the binding that may read CPython's private layout or call its
// underscored functions. Every other file of python/src/ goes through the functions here (CI's
// "foreign layouts" step keeps `ma_keys`, `dk_`, `_Py`, `PyASCIIObject` and the other names it
// lists out of them), so that a new CPython is checked in one place. The binding is built for
// CPython 3.11 to 3.13 (python/CMakeLists.txt); what is read depends on the version:
//
// - The head of CPython 3.11's dict key table (`PyDictObject::ma_keys`, a `PyDictKeysObject`
//   declared in Include/internal/pycore_dict.h, not in the C API): its address, for prefetching,
//   and its `dk_kind`, which tells a dict whose keys are all exact str; and a str's cached hash
//   (`PyASCIIObject::hash`, a field the C API does not document), read only alongside it. The
//   selection's prefetch (record_prefetch.hpp) uses them. The reads are compiled only for
//   CPython 3.11, whose layout they were proved on, and only when the CMake option
//   TARNWICK_CPYTHON_INTERNALS is on (the default build); even then they are used only after
//   `check_dict_layout()`, run once at import, has proved the layout on dicts it builds itself.
//   On 3.12 and 3.13 (whose headers declare the same head, but whose dict code has not been
//   read for what `dk_kind` promises there), in the portable build and after a failed check, the
//   portable twin answers: no key table to prefetch, and no dict vouched for, so the prefetch
//   peeks at nothing and the selection is only slower.
//
// - Whether the interpreter is finalizing, without the GIL. 3.11 and 3.12 offer this only as the
//   underscored `_Py_IsFinalizing()` (3.13 makes it public as `Py_IsFinalizing()`); the shutdown
//   guard of interpreter.cpp needs it on every build, so it has no twin, only the public name
//   where there is one.
//
// Contract: the dict and str functions need the GIL; `interpreter_finalizing`,
// `dict_layout_engaged` and `engage_dict_layout` need none. Nothing here runs Python code or takes
// or drops a reference, except `check_dict_layout`, which builds and frees its own small dicts.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#ifndef TARNWICK_CPYTHON_INTERNALS
#define TARNWICK_CPYTHON_INTERNALS 0
#endif

namespace tarnwick_platform::python::foreign {

// Whether this build holds the dict layout reads at all: the option on, and CPython 3.11 (CMake
// tells the tests the same, as TARNWICK_EXPECT_CPYTHON_INTERNALS).
#if TARNWICK_CPYTHON_INTERNALS && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define TARNWICK_CPYTHON_DICT_LAYOUT 1
#else
#define TARNWICK_CPYTHON_DICT_LAYOUT 0
#endif

inline constexpr bool kDictLayoutBuilt = TARNWICK_CPYTHON_DICT_LAYOUT != 0;

namespace seam_state {
// Set once by check_dict_layout() (at import, GIL held).
inline std::atomic<bool> dict_layout_proved{false};
// Whether the reads are used: proved and not turned off by engage_dict_layout(false). Read on
// every peek, and an atomic, because another thread may switch it while a pass runs (when the pass
// gives it the GIL for a turn). Each peek checks it before it reads, and a peek that finds it off
// only hints less, so a pass switched midway decides as either would.
inline std::atomic<bool> dict_layout_on{false};
}  // namespace seam_state

// True once check_dict_layout() has proved the layout in this process and engage_dict_layout(false)
// has not turned it off. Any thread; cheap (one relaxed load).
inline bool dict_layout_engaged() noexcept {
  return kDictLayoutBuilt && seam_state::dict_layout_on.load(std::memory_order_relaxed);
}

// Turns the reads off (false) or back on (true: only where check_dict_layout() proved the layout;
// elsewhere, as in the portable build, it stays off), for the whole process, so that a benchmark
// can measure what they are worth on the same records. Returns dict_layout_engaged() afterwards.
// Any thread; never throws. A selection decides the same either way.
inline bool engage_dict_layout(bool on) noexcept {
  seam_state::dict_layout_on.store(
      on && seam_state::dict_layout_proved.load(std::memory_order_relaxed),
      std::memory_order_relaxed);
  return dict_layout_engaged();
}

#if TARNWICK_CPYTHON_DICT_LAYOUT
// The head of CPython 3.11's PyDictKeysObject.
struct DictKeysHead {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;  // 0: any keys; 1: str keys only; 2: str keys only, split table
};

inline const DictKeysHead* keys_head(PyObject* dict) noexcept {
  return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

// Proves the layout on dicts built here, whose heads are known: a new one-key dict has a key table
// of its own (one reference), 8 slots with one-byte indices, and the kind of its keys. Returns
// whether the reads may be used; never throws; leaves no Python error set.
inline bool prove_dict_layout() noexcept {
  PyObject* str_keys = PyDict_New();
  PyObject* int_keys = PyDict_New();
  PyObject* one = PyLong_FromLong(1);
  bool proved = false;
  if (str_keys != nullptr && int_keys != nullptr && one != nullptr &&
      PyDict_SetItemString(str_keys, "node_id", one) == 0 &&
      PyDict_SetItem(int_keys, one, one) == 0) {
    const DictKeysHead* by_str = keys_head(str_keys);
    const DictKeysHead* by_int = keys_head(int_keys);
    auto fresh_table = [](const DictKeysHead* head) {
      return head != nullptr && head->dk_refcnt == 1 && head->dk_log2_size == 3 &&
             head->dk_log2_index_bytes == 3;
    };
    proved = fresh_table(by_str) && fresh_table(by_int) && by_str != by_int &&
             by_str->dk_kind == 1 && by_int->dk_kind == 0;
  }
  Py_XDECREF(one);
  Py_XDECREF(int_keys);
  Py_XDECREF(str_keys);
  PyErr_Clear();
  return proved;
}
#else
inline bool prove_dict_layout() noexcept { return false; }
#endif

// Runs the layout check once (call at import, GIL held) and returns dict_layout_engaged().
inline bool check_dict_layout() noexcept {
  const bool proved = kDictLayoutBuilt && prove_dict_layout();
  seam_state::dict_layout_proved.store(proved, std::memory_order_relaxed);
  seam_state::dict_layout_on.store(proved, std::memory_order_relaxed);
  return dict_layout_engaged();
}

// The start of an exact dict's key table, to prefetch, or nullptr when the layout is not engaged.
inline const char* dict_keys_table(PyObject* dict) noexcept {
#if TARNWICK_CPYTHON_DICT_LAYOUT
  if (dict_layout_engaged()) return reinterpret_cast<const char*>(keys_head(dict));
#endif
  (void)dict;
  return nullptr;
}

// True when the exact dict's keys are all exact str (so that a lookup by a str runs no `__eq__`);
// false when they are not, or when the layout is not engaged and so nothing can be vouched for.
inline bool dict_has_only_str_keys(PyObject* dict) noexcept {
#if TARNWICK_CPYTHON_DICT_LAYOUT
  if (dict_layout_engaged()) return keys_head(dict)->dk_kind != 0;
#endif
  (void)dict;
  return false;
}

// The hash an exact str has cached, or -1 when it has none yet or the layout is not engaged (the
// peeks that want it are then left out anyway). `str` must be an exact str.
inline Py_hash_t str_cached_hash(PyObject* str) noexcept {
#if TARNWICK_CPYTHON_DICT_LAYOUT
  if (dict_layout_engaged()) return reinterpret_cast<PyASCIIObject*>(str)->hash;
#endif
  (void)str;
  return -1;
}

// True once interpreter finalization has begun. Needs no GIL; never blocks.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace tarnwick_platform::python::foreign
