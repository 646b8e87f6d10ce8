// The index of the files linked to a data store is not written by any
// manager either: the metadata store derives its entries (18, 11,
// data-store id, file) from the single-object base pointers as a secondary
// index, so a link's entry is stored and deleted in the commit that stores
// or deletes its pointer, on every client and for records that arrive from
// the hub alike. The data-store managers list linked files, and refuse to
// remove a data store that still has some, by this index.
#pragma once

#include "MetaStore/Interface/MetaStoreSetup.h"

class NodeKvHelper;

/// Produces the index keys of single-object files, from the base-pointer
/// record of the newest format or the metadata record that holds the
/// pointer up to V10. A record that cannot be parsed yields no entry rather
/// than failing the commit it came in. The helper outlives the store the
/// index is registered with.
MetaStoreIndexBuilder MakeExternalFileIndex(const NodeKvHelper& nodeHelper);
