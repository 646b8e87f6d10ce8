// The page index's database: an LMDB store in the cache's "meta" directory.
// LMDB trusts every page of its file, so a file damaged while the cache was
// stopped would end the process at its first read; the store is therefore
// opened with the structure check of the metadata database. Only damage to
// the fixed heads of LMDB's two meta pages is mended, since the dirty pages
// the index lists hold writes the object store has not seen; an index with
// any other damage is kept unopened, and the cache with it does not open
// until an explicit reset; only an index file that is gone or empty, which
// names no page any more, is reset on its own.
#pragma once

#include <functional>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "KeyStore/Common/KeyStore.h"

class LMDBStore;

namespace BlockStore {

/// Makes an unopened LMDB store for the page index.
using PageIndexStoreMaker = std::function<std::shared_ptr<LMDBStore>()>;

/// The page index's own store: an LMDB store over the tuple order.
std::shared_ptr<LMDBStore> MakePageIndexStore();

/// Opens the store `make` answers in `directory` under `policy`, its
/// existing data file walked first (LMDBStore::SetStructureCheckOnOpen), and
/// hands it the corruption handler (may be empty) for what later reads
/// meet. A file the open finds damaged (DataCorruptedException: damaged,
/// truncated, empty or missing beside its lock file) whose meta pages'
/// fixed heads are damaged gets them written anew and is opened again.
/// One that is still damaged:
/// - under Recreate, the open's exception leaves;
/// - gone or empty: reset, with a warning (the directory is made afresh,
///   Recreate); a reset that cannot write there (a read-only directory, a
///   full disk) throws the reset's error (InitException,
///   NotEnoughDiskSpaceException), logged with the damage found;
/// - otherwise kept as it is, with an error line naming the damage: the
///   answer is a store whose every read and write throws
///   DataCorruptedException with it (its comparator, statistics, flush and
///   quiesce answer without), so that the cache's open fails and nothing
///   is changed.
/// Nothing outside the directory is touched.
std::shared_ptr<KeyStore> OpenPageIndexStore(const PageIndexStoreMaker& make,
                                             const boost::filesystem::path& directory,
                                             PersistentKeyStore::ResourcePolicy policy,
                                             const KeyStoreFatalErrorHandler& corruptionHandler);

}  // namespace BlockStore
