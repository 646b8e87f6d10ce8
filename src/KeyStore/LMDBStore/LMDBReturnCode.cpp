#include "KeyStore/LMDBStore/LMDBReturnCode.h"

#include <cerrno>
#include <string>

#include <lmdb.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace KeyStoreInternal {

template <typename GenericErrorException>
void ThrowLMDBError(int code, const KeyStoreFatalErrorHandler& handler) {
  const std::string text = mdb_strerror(code);
  switch (code) {
    case MDB_PAGE_NOTFOUND:
    case MDB_CORRUPTED:
    case MDB_INVALID:
      // The owner hears of the damage before the exception unwinds its
      // caller, so it can react even when the caller swallows the error.
      if (handler) {
        handler(text);
      }
      ORVIK_THROW(DataCorruptedException(text), code);
    case MDB_MAP_FULL:
      ORVIK_THROW(MapFullException());
    case ENOSPC:
      ORVIK_THROW(NotEnoughDiskSpaceException(text), code);
    default:
      ORVIK_THROW(GenericErrorException(text), code);
  }
}

template void ThrowLMDBError<IoException>(int, const KeyStoreFatalErrorHandler&);
template void ThrowLMDBError<KeyStoreCommitException>(int, const KeyStoreFatalErrorHandler&);
template void ThrowLMDBError<InitException>(int, const KeyStoreFatalErrorHandler&);

}  // namespace KeyStoreInternal
