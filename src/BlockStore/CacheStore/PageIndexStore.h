// The page index's database: an LMDB store in the cache's "meta" directory.
// LMDB trusts every page of its file, so a file damaged while the cache was
// stopped would end the process at its first read; the store is therefore
// opened with the structure check of the metadata database. A damaged index
// is not repaired: the cache is a cache, and a fresh index lets every block
// come again from the object store.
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
/// truncated, empty or missing beside its lock file) is reset: a warning
/// says what was wrong and that the pages it held, written back or not,
/// are gone, then the directory is made afresh (Recreate). A reset that
/// cannot write there (a read-only directory, a full disk) throws the
/// reset's error (InitException, NotEnoughDiskSpaceException), logged
/// with the damage found; nothing outside the directory is touched.
std::shared_ptr<LMDBStore> OpenPageIndexStore(const PageIndexStoreMaker& make,
                                              const boost::filesystem::path& directory,
                                              PersistentKeyStore::ResourcePolicy policy,
                                              const KeyStoreFatalErrorHandler& corruptionHandler);

}  // namespace BlockStore
