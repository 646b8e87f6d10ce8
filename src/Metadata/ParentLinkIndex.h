// The parent links of a kelsum are not written by any manager: the metadata
// store derives them from the directory entries as a secondary index, so a
// directory entry and its parent link are always stored, replaced and
// deleted in the same commit, on every client and on the hub alike.
#pragma once

#include "MetaStore/Interface/MetaStoreSetup.h"

class NodeKvHelper;

/// Produces the parent-link keys (kind 30): a directory entry yields
/// NodeKvHelper::MakeParentLink of it. The store treats a range of produced
/// keys as derived: a client's cache never fetches one as it stands, only
/// through a stored procedure that a request builder names.
/// The helper outlives the store the index is registered with.
MetaStoreIndexBuilder MakeParentLinkIndex(const NodeKvHelper& nodeHelper);
