#include "Crypto/BioBox.h"

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/bio.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"

BioBox::BioBox() { NewBuffer(); }

BioBox::BioBox(const std::string& text) { NewBuffer(text); }

BioBox::BioBox(MemRange text) { NewBuffer(text); }

void BioBox::NewBuffer() {
  bio_.reset();
  bio_.reset(BIO_new(BIO_s_mem()));
  if (!bio_) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BIO_new failed: ")));
  }
}

void BioBox::NewBuffer(const std::string& text) { NewBuffer(MemRange(text.data(), text.size())); }

void BioBox::NewBuffer(MemRange text) {
  bio_.reset();
  bio_.reset(BIO_new_mem_buf(text.Data(), boost::numeric_cast<int>(text.Size())));
  if (!bio_) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BIO_new_mem_buf failed: ")));
  }
}

MutableBuffer BioBox::ReadAll() const {
  const size_t pending = BIO_ctrl_pending(bio_.get());
  MutableBuffer result(pending);
  if (pending == 0) {
    return result;
  }
  const int read = BIO_read(bio_.get(), result.Data(), boost::numeric_cast<int>(pending));
  if (read < 0) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BIO_read failed: ")));
  }
  result.SetBufferSize(static_cast<uint64_t>(read));
  return result;
}
