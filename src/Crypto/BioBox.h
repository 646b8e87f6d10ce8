// One OpenSSL memory BIO: the channel through which PEM text goes into and
// out of OpenSSL.
#pragma once

#include <string>

#include "Common/Buffers/MemRange.h"
#include "Crypto/OpenSSLPtr.h"

class MutableBuffer;

/// Owns its BIO and frees it when destroyed. Failures raise CryptoException
/// (wrapped). One thread at a time.
class BioBox {
 public:
  /// An empty writable memory BIO.
  BioBox();
  /// A read-only memory BIO over `text`, which must outlive the box.
  explicit BioBox(const std::string& text);
  explicit BioBox(MemRange text);

  BioBox(const BioBox&) = delete;
  BioBox& operator=(const BioBox&) = delete;

  /// Replace the BIO (freeing the one held) by an empty writable one, or by a
  /// read-only one over `text`: "BIO_new failed: ..." / "BIO_new_mem_buf
  /// failed: ...".
  void NewBuffer();
  void NewBuffer(const std::string& text);
  void NewBuffer(MemRange text);

  /// Everything pending in the BIO, in a buffer of exactly that size;
  /// "BIO_read failed: ..." when reading fails.
  MutableBuffer ReadAll() const;

  /// The BIO, lent; null before the first buffer.
  bio_st* Get() const noexcept { return bio_.get(); }

 private:
  BioPtr::Unique bio_;
};
