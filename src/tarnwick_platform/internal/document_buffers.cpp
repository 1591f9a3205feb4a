#include "tarnwick_platform/internal/document_buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace tarnwick_platform {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a buffer is a heap block of exactly the size asked for, so that a write
// past what a document was sized for is reported instead of landing in the rest of a page.
PageBuffer::PageBuffer(std::size_t bytes) {
  data_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (data_ == nullptr) throw std::bad_alloc();
  size_ = bytes;
}

PageBuffer::~PageBuffer() { std::free(data_); }
#else
namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  std::size_t page = page_size();
  std::size_t size = (bytes + page - 1) / page * page;
  if (size == 0) size = page;
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  data_ = data;
  size_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}
#endif

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    PageBuffer dying(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer DocumentBufferPool::take(BufferRole role, std::size_t bytes) {
  PageBuffer spare;
  {
    std::lock_guard lock(mutex_);
    PageBuffer* best = nullptr;
    for (PageBuffer& candidate : spares_[static_cast<int>(role)]) {
      bool fits = candidate && candidate.size() >= bytes && candidate.size() - bytes <= bytes / 2;
      if (fits && (best == nullptr || candidate.size() < best->size())) best = &candidate;
    }
    if (best != nullptr) return std::move(*best);
    // Nothing fits: give up the largest spare, so that the new mapping does not come on top of
    // memory that is only kept for later.
    for (PageBuffer& candidate : spares_[static_cast<int>(role)]) {
      if (candidate && (!spare || candidate.size() > spare.size())) std::swap(spare, candidate);
    }
  }
  spare = PageBuffer();
#if defined(__SANITIZE_ADDRESS__)
  return PageBuffer(bytes);  // no headroom: the bound itself is what is checked
#else
  return PageBuffer(bytes + bytes / 8);
#endif
}

void DocumentBufferPool::give_back(BufferRole role, PageBuffer buffer) noexcept {
  {
    std::lock_guard lock(mutex_);
    PageBuffer* smallest = &spares_[static_cast<int>(role)][0];
    for (PageBuffer& candidate : spares_[static_cast<int>(role)]) {
      if (!candidate || candidate.size() < smallest->size()) smallest = &candidate;
      if (!candidate) break;
    }
    if (!*smallest || smallest->size() < buffer.size()) std::swap(*smallest, buffer);
  }
  // What is left in `buffer` (the smallest of the three) is unmapped here, outside the lock.
}

void DocumentBufferPool::clear() noexcept {
  PageBuffer freed[2][kSparesPerRole];
  {
    std::lock_guard lock(mutex_);
    for (int role = 0; role < 2; ++role) {
      for (int i = 0; i < kSparesPerRole; ++i) std::swap(freed[role][i], spares_[role][i]);
    }
  }
}

}  // namespace tarnwick_platform
