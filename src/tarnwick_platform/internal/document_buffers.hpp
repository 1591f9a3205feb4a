// Memory for parsed documents: page-aligned buffers, and a pool that hands the buffers of a
// document nobody reads any more to the next parse instead of returning them to the system.
//
// A registry refresh parses a text as large as the last one, again and again. Memory fresh from
// the system costs a page fault and a page of zeroes per 4 KiB touched, and unmapping it costs
// as much again; on a fleet of 10^6 nodes that was most of a refresh. So a parser (JsonParser in
// json_document.hpp) takes its tape and string buffers from a `DocumentBufferPool`, and a
// document gives them back when it is destroyed, from whatever thread drops the last reference:
//
//   auto pool = std::make_shared<tarnwick_platform::DocumentBufferPool>();
//   tarnwick_platform::PageBuffer tape = pool->take(BufferRole::tape, bytes);   // warm if it can
//   ...
//   pool->give_back(BufferRole::tape, std::move(tape));                          // kept for later
//
// Spares stay resident: telling the kernel it may take them back (MADV_FREE) cost a third of a
// refresh's time in page-table work. The memory this keeps is named in BENCHMARKS.md.
//
// The pool keeps at most two spare buffers per role (a refresh of two lists parses two
// documents), so it never holds more than two documents' worth of memory, and it hands a spare
// out only when the spare is at most half again as large as asked for: a document's reservation
// stays in proportion to what it holds.
//
// Thread-safety: `take` and `give_back` may be called from any thread at any time. A PageBuffer
// is owned by one thread at a time.
#pragma once

#include <cstddef>
#include <mutex>

namespace tarnwick_platform {

// A page-aligned, zero-initialised (when new) read-write mapping; move-only, unmapped on
// destruction. No huge pages are asked for: measured on a virtual machine that hands freed memory
// back to its host, a first touch of huge pages cost three times that of small ones, which a
// one-shot `select` pays in full, while passes over a snapshot on huge pages gained only 8%.
class PageBuffer {
 public:
  PageBuffer() noexcept = default;
  // Maps at least `bytes` (rounded up to whole pages). Throws std::bad_alloc when the system
  // refuses (for instance under `ulimit -v`).
  explicit PageBuffer(std::size_t bytes);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class BufferRole { tape, strings };

class DocumentBufferPool {
 public:
  // Returns a buffer of at least `bytes`: the smallest spare of that role that fits and is at
  // most half again as large, else a new one (with an eighth of headroom, so that a slightly
  // larger next text still fits). Throws std::bad_alloc.
  PageBuffer take(BufferRole role, std::size_t bytes);

  // Keeps `buffer` as a spare of `role`; with two spares already, the smaller of the three is
  // freed. Never throws.
  void give_back(BufferRole role, PageBuffer buffer) noexcept;

  // Frees the spares. Never throws.
  void clear() noexcept;

 private:
  static constexpr int kSparesPerRole = 2;
  std::mutex mutex_;
  PageBuffer spares_[2][kSparesPerRole];
};

}  // namespace tarnwick_platform
