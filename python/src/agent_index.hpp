// The agent records of one Python selection, by node id: a dict's semantics in a table laid out
// for a million probes.
//
//   AgentIndex index(len(agents));
//   index.insert_or_assign(id, agent);        // the last record for an id wins
//   PyObject* agent = index.find(node_id);    // borrowed from the index, or nullptr
//
// Why not a dict: at a million agents a probe of a dict's table misses the caches and, on 4 KiB
// pages, the TLB as well (on a virtual machine a TLB miss costs several memory reads of its own);
// plain Python pays about 450 ns for one `dict.get` at that size. This table keeps the ids'
// hashes, keys and records in one flat array of 24-byte slots (open addressing, linear probing,
// load at most one half) on huge pages (detail/huge_page_allocator.hpp), so that a probe costs
// one memory read.
//
// Semantics are a dict's: keys are compared by `hash(key)` (cached in a str) and then by identity
// or `==`, which for two exact str compares their text (no Python code runs) and for a str
// subclass calls its `__eq__`, as a dict lookup does; an equal key keeps the first key object and
// takes the new record. The index holds strong references to every key and record.
//
// Contract: GIL held for every call, the destructor included (it lets go of the references, as
// `release` does without its turns: the way out after a failure).
// Throws py::error_already_set when a key's `__hash__` or `__eq__` raises; std::bad_alloc.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "interpreter.hpp"
#include "python_calls.hpp"
#include "tarnwick_platform/detail/huge_page_allocator.hpp"

namespace tarnwick_platform::python {

class AgentIndex {
 public:
  // Room for `expected` records without growing. A large table is made with the GIL given up (it is
  // tens of megabytes at a million agents), so other threads run meanwhile.
  explicit AgentIndex(std::size_t expected) {
    const std::size_t capacity = capacity_for(expected);
    auto make = [&] { slots_.assign(capacity, Slot{0, nullptr, nullptr}); };
    if (is_large(capacity)) {
      without_gil(make);
    } else {
      make();  // a few pages: sooner made than the GIL is given up and taken back
    }
    set_capacity(slots_.size());
  }

  // Lets go of every key and record, calling `turn()` every few hundred of them (a last
  // reference may run a __del__, and a million of them take a while), then frees the table with
  // the GIL given up. Afterwards the index is empty.
  template <class Turn>
  void release(Turn&& turn) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // The slots are in hash order, the objects anywhere: fetch a few slots' objects ahead.
      if (i + 8 < slots_.size() && slots_[i + 8].key != nullptr) {
        __builtin_prefetch(slots_[i + 8].key);
        __builtin_prefetch(slots_[i + 8].agent);
      }
      Slot& slot = slots_[i];
      if (slot.key == nullptr) continue;
      PyObject* key = std::exchange(slot.key, nullptr);
      PyObject* agent = std::exchange(slot.agent, nullptr);
      unwind_guarded([&] {
        Py_DECREF(key);
        Py_DECREF(agent);
      });
      if (++done % kReleasesPerTurn == 0) turn();
    }
    size_ = 0;
    std::vector<Slot, detail::HugePageAllocator<Slot>> table;
    table.swap(slots_);
    if (is_large(table.size())) {
      without_gil([&] { table = {}; });
    } else {
      table = {};
    }
  }

  ~AgentIndex() {
    for (Slot& slot : slots_) {
      if (slot.key == nullptr) continue;
      unwind_guarded([&] {
        Py_DECREF(slot.key);
        Py_DECREF(slot.agent);
      });
    }
  }
  AgentIndex(const AgentIndex&) = delete;
  AgentIndex& operator=(const AgentIndex&) = delete;

  void insert_or_assign(PyObject* key, PyObject* agent) {
    Py_hash_t hash = hash_of(key);
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == nullptr) {
        Py_INCREF(key);
        Py_INCREF(agent);
        slot = {hash, key, agent};
        ++size_;
        return;
      }
      if (slot.hash == hash && equal(slot.key, key)) {
        PyObject* previous = slot.agent;
        Py_INCREF(agent);
        slot.agent = agent;
        unwind_guarded([&] { Py_DECREF(previous); });
        return;
      }
    }
  }

  // Hints for a probe with `hash` that is about to come; they never change a result.
  void prefetch_slot(Py_hash_t hash) const noexcept { __builtin_prefetch(&slots_[home(hash)]); }
  // The record of the first slot on `hash`'s probe path whose hash matches, or nullptr: most
  // likely the one a probe will find. Compares no key, so it runs no Python code.
  PyObject* peek(Py_hash_t hash) const noexcept {
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == nullptr) return nullptr;
      if (slot.hash == hash) return slot.agent;
    }
  }

  // The record stored under a key equal to `key`, borrowed from the index, or nullptr.
  PyObject* find(PyObject* key) const {
    Py_hash_t hash = hash_of(key);
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == nullptr) return nullptr;
      if (slot.hash == hash && equal(slot.key, key)) return slot.agent;
    }
  }

 private:
  // The slots lie in hash order and their objects anywhere, so each reference let go is a miss or
  // two: a few thousand of them take milliseconds under load, which a waiting thread would add to
  // its switch interval. A turn costs a no-op call, nothing beside that.
  static constexpr std::size_t kReleasesPerTurn = 512;

  struct Slot {
    Py_hash_t hash;
    PyObject* key;  // nullptr: empty
    PyObject* agent;
  };

  // A table of a megabyte or more takes long enough to make or free that other threads should run
  // meanwhile.
  static bool is_large(std::size_t capacity) { return capacity * sizeof(Slot) >= (1u << 20); }

  static std::size_t capacity_for(std::size_t count) {
    return std::bit_ceil(std::max<std::size_t>(16, count * 2));
  }

  static Py_hash_t hash_of(PyObject* key) {
    Py_hash_t hash = unwind_guarded([&] { return PyObject_Hash(key); });
    if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
    return hash;
  }

  // As a dict compares a stored key with the one looked up: identity, then `==`.
  static bool equal(PyObject* stored, PyObject* key) {
    if (stored == key) return true;
    if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(key)) {
      if (PyUnicode_READY(stored) != 0 || PyUnicode_READY(key) != 0) throw py::error_already_set();
      return PyUnicode_GET_LENGTH(stored) == PyUnicode_GET_LENGTH(key) &&
             PyUnicode_KIND(stored) == PyUnicode_KIND(key) &&
             std::memcmp(
                 PyUnicode_DATA(stored), PyUnicode_DATA(key),
                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key)) == 0;
    }
    int answer = unwind_guarded([&] { return PyObject_RichCompareBool(stored, key, Py_EQ); });
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
  }

  std::size_t home(Py_hash_t hash) const noexcept {
    // Python's str hashes are well spread; the multiply spreads an int's or a subclass's too.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >>
                                    shift_);
  }

  void set_capacity(std::size_t capacity) {
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot, detail::HugePageAllocator<Slot>> old(capacity, Slot{0, nullptr, nullptr});
    old.swap(slots_);
    set_capacity(capacity);
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t i = home(slot.hash);
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot, detail::HugePageAllocator<Slot>> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace tarnwick_platform::python
