#pragma once

#include <cstdint>
#include <memory>

#include "KeyStore/Common/DbWriteBatch.h"

struct MDB_cursor;
struct MDB_env;
struct MDB_txn;
typedef unsigned int MDB_dbi;

/// The write batch of the LMDB store: commits its entries in one LMDB write
/// transaction on the environment and database it is bound to. LMDB lets one
/// writer in at a time; a second batch waits in BeginTransaction.
///
/// The entries reach LMDB in key order through one cursor: a key that falls
/// inside the leaf page the cursor stands on (the next key of a run, or the
/// end of the database) is placed there without a search from the root.
class LMDBWriteBatch : public DbWriteBatch {
 public:
  LMDBWriteBatch(MDB_env* environment, MDB_dbi database, uint32_t maxKeySize,
                 const KeyStoreFatalErrorHandler& fatalErrorHandler, std::shared_ptr<KeyComparator> comparator);
  ~LMDBWriteBatch() override;

  /// Binds the batch to another environment (the store reopened its
  /// environment, or commits into a backup).
  void Rebind(MDB_env* environment, MDB_dbi database, uint32_t maxKeySize);

 protected:
  void BeginTransaction() override;
  void CommitTransaction() override;
  void AbortTransaction() override;
  void PutEntry(MemRange key, MemRange value) override;
  void DeleteEntry(MemRange key) override;

 private:
  void CloseCursor();

  MDB_env* environment_;
  MDB_dbi database_;
  // Open only inside Commit; the cursor belongs to the transaction.
  MDB_txn* transaction_ = nullptr;
  MDB_cursor* cursor_ = nullptr;
};
