// The parent links of a kelsum are not written by any manager: the metadata
// store derives them from the directory entries as a secondary index, so a
// directory entry and its parent link are always stored, replaced and
// deleted in the same commit, on every client and on the hub alike.
#pragma once

#include "MetaStore/Interface/MetaStoreSetup.h"

class NodeKvHelper;

/// Covers directory-entry keys (kind 40) and the parent-link keys (kind 30)
/// it produces; a directory entry yields NodeKvHelper::MakeParentLink of it.
/// The helper outlives the store the index is registered with.
MetaStoreIndexBuilder MakeParentLinkIndex(const NodeKvHelper& nodeHelper);
