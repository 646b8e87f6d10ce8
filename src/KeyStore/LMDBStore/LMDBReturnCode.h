// The one place where LMDB return codes become the system's exceptions.
#pragma once

#include "KeyStore/Common/KeyStore.h"

namespace KeyStoreInternal {
// Throws the exception of a non-zero code; see ProcessLMDBReturnCode.
template <typename GenericErrorException>
[[noreturn]] void ThrowLMDBError(int code, const KeyStoreFatalErrorHandler& handler);
}  // namespace KeyStoreInternal

/// Nothing for 0 (MDB_SUCCESS). Otherwise throws, with LMDB's text for the
/// code (mdb_strerror): corrupted data (MDB_PAGE_NOTFOUND, MDB_CORRUPTED,
/// MDB_INVALID) first calls the handler when it is set and then throws
/// DataCorruptedException; MDB_MAP_FULL throws MapFullException (no text);
/// ENOSPC throws NotEnoughDiskSpaceException; any other code throws
/// GenericErrorException. Instances exist for IoException (reads, cursors,
/// puts, deletes, transaction begins, map-size queries and changes),
/// KeyStoreCommitException (batch commits) and InitException (opening).
template <typename GenericErrorException>
inline void ProcessLMDBReturnCode(int code, const KeyStoreFatalErrorHandler& handler) {
  if (code != 0) [[unlikely]] {
    KeyStoreInternal::ThrowLMDBError<GenericErrorException>(code, handler);
  }
}
