/*
 * Backs PageBuffer with private anonymous mappings, which the kernel fills with zeros on first
 * touch.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bf {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  // mmap rejects a zero length, which would abort below; an empty buffer keeps null data.
  if (size == 0) return;
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) std::abort();
  data_ = static_cast<std::uint8_t*>(pages);
}

void PageBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace bf
