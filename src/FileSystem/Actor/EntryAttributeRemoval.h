// The removal of every extended attribute of an entry that is gone, apart
// from the actor's header: the attribute manager's records share their names
// with the file-system interface's records.
#pragma once

#include <cstdint>

class FileAttributeKvHelperWrapperBase;
class FileId;
class TupleKeyStore;

/// Deletes every attribute record of `file`, whatever its visibility, in one
/// committed batch; nothing is committed when there is none. Store failures
/// propagate.
void RemoveAllEntryAttributes(TupleKeyStore& store, const FileAttributeKvHelperWrapperBase& helper, uint32_t node,
                              const FileId& file);
