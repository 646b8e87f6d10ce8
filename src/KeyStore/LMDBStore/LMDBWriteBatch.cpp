#include "KeyStore/LMDBStore/LMDBWriteBatch.h"

#include <utility>

#include <lmdb.h>

#include "Common/Exceptions.h"
#include "KeyStore/LMDBStore/LMDBReturnCode.h"

LMDBWriteBatch::LMDBWriteBatch(MDB_env* environment, MDB_dbi database, uint32_t maxKeySize,
                               const KeyStoreFatalErrorHandler& fatalErrorHandler,
                               std::shared_ptr<KeyComparator> comparator)
    : DbWriteBatch(maxKeySize, fatalErrorHandler, std::move(comparator)),
      environment_(environment),
      database_(database) {}

LMDBWriteBatch::~LMDBWriteBatch() { AbortTransaction(); }

void LMDBWriteBatch::Rebind(MDB_env* environment, MDB_dbi database, uint32_t maxKeySize) {
  environment_ = environment;
  database_ = database;
  SetMaxKeySize(maxKeySize);
}

void LMDBWriteBatch::BeginTransaction() {
  MDB_txn* transaction = nullptr;
  ProcessLMDBReturnCode<IoException>(mdb_txn_begin(environment_, nullptr, 0, &transaction), FatalErrorHandler());
  transaction_ = transaction;
  MDB_cursor* cursor = nullptr;
  const int result = mdb_cursor_open(transaction_, database_, &cursor);
  if (result != MDB_SUCCESS) {
    AbortTransaction();
    ProcessLMDBReturnCode<IoException>(result, FatalErrorHandler());
  }
  cursor_ = cursor;
}

void LMDBWriteBatch::CloseCursor() {
  if (cursor_ != nullptr) {
    mdb_cursor_close(std::exchange(cursor_, nullptr));
  }
}

void LMDBWriteBatch::CommitTransaction() {
  // A write transaction's cursor must go before the transaction does.
  CloseCursor();
  // LMDB frees the transaction whatever the result.
  const int result = mdb_txn_commit(std::exchange(transaction_, nullptr));
  try {
    ProcessLMDBReturnCode<KeyStoreCommitException>(result, FatalErrorHandler());
  } catch (...) {
    AbortTransaction();
    throw;
  }
}

void LMDBWriteBatch::AbortTransaction() {
  CloseCursor();
  if (transaction_ != nullptr) {
    mdb_txn_abort(std::exchange(transaction_, nullptr));
  }
}

void LMDBWriteBatch::PutEntry(MemRange key, MemRange value) {
  MDB_val keyValue{key.Size(), key.Data()};
  // LMDB copies the value with memcpy even when it is empty, and an empty
  // range has no address.
  static char emptyValue = 0;
  MDB_val dataValue{value.Size(), value.IsEmpty() ? &emptyValue : value.Data()};
  ProcessLMDBReturnCode<IoException>(mdb_cursor_put(cursor_, &keyValue, &dataValue, 0), FatalErrorHandler());
}

void LMDBWriteBatch::DeleteEntry(MemRange key) {
  MDB_val keyValue{key.Size(), key.Data()};
  int result = mdb_cursor_get(cursor_, &keyValue, nullptr, MDB_SET);
  if (result == MDB_SUCCESS) {
    result = mdb_cursor_del(cursor_, 0);
  }
  if (result != MDB_NOTFOUND) {
    ProcessLMDBReturnCode<IoException>(result, FatalErrorHandler());
  }
}
