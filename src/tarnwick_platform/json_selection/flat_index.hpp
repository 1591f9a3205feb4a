// FlatIndex: a map from text keys to small values, built once and then only probed, laid out so
// that probes of a large index can overlap their memory waits.
//
// The target selection indexes up to millions of agent records by node id and probes the index
// once per node. At that size neither the index nor the records fit in the caches, and a node-based
// hash map makes every probe wait on two or three cache misses, one after another. This index
// keeps the keys' hashes in one flat array of 8-byte slots (open addressing, linear probing, load
// at most one half) that point into a dense array of entries, so that a caller can start the
// memory fetches of many probes before it needs the first answer:
//
//   FlatIndex<Record> index;
//   index.reserve(agents.size());
//   for (...) index.insert_or_assign(id, FlatIndex<Record>::hash(id), record);  // the last wins
//
//   std::uint64_t h = FlatIndex<Record>::hash(id);     // for each key of a batch:
//   index.prefetch_slot(h);                            //   1. fetch its slot
//   index.prefetch_entry(h);                           //   2. then the entry that slot names
//   if (const auto* e = index.candidate(h)) { ... }    //   3. then what the entry points at
//   const Record* found = index.find(id, h);           //   4. the answer (exact key equality)
//
// Each step only prepares the next one; `find` alone decides, by comparing the whole key, so
// skipping the prefetch steps changes the speed and never the answer.
//
// Keys are views: the text they point into must outlive the index. Values are copied in. Large
// arrays go on huge pages (huge_page_allocator.hpp), so that random probes do not also miss the
// TLB.
//
// Why not a library map: std::unordered_map allocates one node per key and chases pointers on
// every probe; the flat maps of Abseil or Folly are not among the project's Debian dependencies,
// and none of them lets a caller stage the fetches of a probe this way.
//
// Thread-safety: none of its own. Build on one thread; once built, any number of threads may
// probe it at once (probes only read).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tarnwick_platform/detail/huge_page_allocator.hpp"

namespace tarnwick_platform::json_selection {

template <class V>
class FlatIndex {
 public:
  struct Entry {
    const char* key_data;
    std::uint32_t key_size;
    std::uint32_t tag;  // the low half of the key's hash
    V value;

    std::string_view key() const noexcept { return {key_data, key_size}; }
  };

  // A fast hash of short text keys (node ids are a few dozen bytes): 8-byte words folded with a
  // multiply, finished with the murmur3 mix so that both halves of the result are well spread
  // (the high bits choose the slot, the low ones are the tag).
  static std::uint64_t hash(std::string_view key) noexcept {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x243F6A8885A308D3ULL ^ (key.size() * kMul);
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      h = std::rotl((h ^ word) * kMul, 29);
    }
    if (n > 0) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, n);
      h = std::rotl((h ^ word) * kMul, 29);
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
  }

  // Sizes the slot array for `count` keys, so that inserting them never rehashes. Call it before
  // the first insert. Throws std::length_error past 2^31 keys, std::bad_alloc.
  void reserve(std::size_t count) {
    if (count > kMaxEntries) throw std::length_error("FlatIndex: too many keys");
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, count * 2));
    if (capacity <= slots_.size()) return;
    rehash(capacity);
    entries_.reserve(count);
  }

  // Stores `value` under `key`, replacing the value of an equal key (the entry keeps its place).
  void insert_or_assign(std::string_view key, std::uint64_t h, const V& value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      if (entries_.size() >= kMaxEntries) throw std::length_error("FlatIndex: too many keys");
      rehash(std::max<std::size_t>(16, slots_.size() * 2));
    }
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.entry == kEmpty) {
        slot = {tag, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back({key.data(), static_cast<std::uint32_t>(key.size()), tag, value});
        return;
      }
      if (slot.tag == tag) {
        Entry& entry = entries_[slot.entry];
        if (entry.key() == key) {
          entry.value = value;
          return;
        }
      }
    }
  }

  // The value stored under `key` (whose hash is `h`), or nullptr.
  const V* find(std::string_view key, std::uint64_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == kEmpty) return nullptr;
      if (slot.tag == tag) {
        const Entry& entry = entries_[slot.entry];
        if (entry.key() == key) return &entry.value;
      }
    }
  }

  // Probe staging (see the head of the file); each is a hint and never changes a result.
  void prefetch_slot(std::uint64_t h) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(h)]);
  }
  void prefetch_entry(std::uint64_t h) const noexcept {
    if (const Entry* entry = candidate(h)) __builtin_prefetch(entry);
  }
  // The entry of the first slot on `h`'s probe path whose tag matches, or nullptr: most likely
  // the entry `find` will return, so that its key and value can be fetched ahead.
  const Entry* candidate(std::uint64_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == kEmpty) return nullptr;
      if (slot.tag == tag) return &entries_[slot.entry];
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t entry;  // index into entries_, or kEmpty
  };
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 31;

  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(h >> shift_) & mask_;
  }

  void rehash(std::size_t capacity) {
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
      std::uint64_t h = hash(entries_[e].key());
      std::size_t i = home(h);
      while (slots_[i].entry != kEmpty) i = (i + 1) & mask_;
      slots_[i] = {entries_[e].tag, e};
    }
  }

  std::vector<Slot, detail::HugePageAllocator<Slot>> slots_;
  std::vector<Entry, detail::HugePageAllocator<Entry>> entries_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace tarnwick_platform::json_selection
