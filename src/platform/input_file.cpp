#include "platform/input_file.h"

// Ownership of the descriptor is the same on every system; each system's form opens, reads
// and closes it.
namespace bf {

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  close();
}

}  // namespace bf
