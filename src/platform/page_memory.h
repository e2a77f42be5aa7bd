#pragma once
// Memory for large, short-lived buffers, taken from the system and given straight back to it.
// The C allocator keeps what it freed for its own reuse (glibc held 493 MB of 8 MiB frame
// buffers 20 s after they were freed), so buffers that a peer can make large avoid it.
#include <cstddef>
#include <cstdint>

namespace bf {

// Whole pages from the system; they take memory only as they are written. Move-only. Running
// out of address space ends the process, as any other memory exhaustion does.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Hands the memory the C allocator holds free back to the system (glibc's malloc_trim). Costs a
// walk over the allocator's free lists: call it after something large was freed, not per frame.
void return_free_memory();

}  // namespace bf
