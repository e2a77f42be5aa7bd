#pragma once
// The SHA-256 of a file, taken piece by piece as its bytes pass: a sender hashes what it
// reads, a receiver what it writes, and neither reads the file a second time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace bf {

class FileDigest {
 public:
  FileDigest();
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  void add(std::span<const std::uint8_t> bytes);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Once only.
  std::string finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace bf
