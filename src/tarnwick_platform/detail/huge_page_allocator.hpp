// HugePageAllocator: a std::allocator for large, short-lived arrays that are read at random.
//
// An array of many megabytes probed at random (the agent index of a selection over a million
// nodes) misses the TLB on nearly every probe when it lies on 4 KiB pages. Blocks of at least
// 2 MiB are therefore mapped on their own and marked for transparent huge pages
// (madvise(MADV_HUGEPAGE)), which the kernel honours in its default "madvise" mode; smaller blocks
// come from the ordinary heap. Where huge pages are off, the mapping simply stays on small pages.
//
//   std::vector<Slot, HugePageAllocator<Slot>> slots(capacity);
//
// Throws std::bad_alloc when memory cannot be had, as std::allocator does. Thread-safety: as
// std::allocator (stateless).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace tarnwick_platform::detail {

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  // Rebinding, as std::allocator: implicit on purpose.
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: a kernel without transparent huge pages refuses it and the block still works.
    (void)::madvise(block, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      std::allocator<T>().deallocate(block, n);
      return;
    }
    ::munmap(block, bytes);
  }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace tarnwick_platform::detail
