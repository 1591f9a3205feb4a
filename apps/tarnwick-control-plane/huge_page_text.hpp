// `HugePageText`: a std::string whose large buffers live on transparent huge pages.
//
// A registry refresh assembles the text of a whole fleet (hundreds of megabytes for a million
// nodes) in one buffer that grows by doubling. On 4 KiB pages every step of that growth pays one
// page fault per page it touches; buffers of 2 MiB and more are therefore mapped on their own and
// marked with madvise(MADV_HUGEPAGE), which the kernel honours in its default "madvise" mode, so
// they fault once per 2 MiB. Smaller buffers come from the ordinary heap. Where huge pages are
// off, the mapping simply stays on small pages.
//
//   tarnwick_host::HugePageText text;
//   text.reserve(300 << 20);
//
// Throws std::bad_alloc when memory cannot be had. Thread-safety: as std::allocator (stateless).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace tarnwick_host {

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  HugePageAllocator() noexcept = default;
  // Rebinding, as std::allocator: implicit on purpose.
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, bytes, MADV_HUGEPAGE);  // a hint; refused where THP is off
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      std::allocator<T>().deallocate(block, n);
    } else {
      ::munmap(block, bytes);
    }
  }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }
};

using HugePageText = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace tarnwick_host
