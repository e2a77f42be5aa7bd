#include "platform/page_memory.h"

#include <windows.h>

#include <cstdlib>

namespace bf {

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) std::abort();
  data_ = static_cast<std::uint8_t*>(pages);
}

void PageBuffer::release() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

// The Windows heap serves blocks of more than about 512 KiB from pages of their own and gives
// them back when they are freed; there is nothing to trim.
void return_free_memory() {}

}  // namespace bf
