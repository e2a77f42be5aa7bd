#include "manager/state/file_digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace bf {

// A digest that cannot be made or fed is a broken library, not a damaged file: the process
// ends rather than pass a file unchecked or fail good ones.
FileDigest::FileDigest() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

FileDigest::~FileDigest() {
  EVP_MD_CTX_free(context_);
}

void FileDigest::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string FileDigest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) std::abort();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace bf
