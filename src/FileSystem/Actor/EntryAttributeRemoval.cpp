#include "FileSystem/Actor/EntryAttributeRemoval.h"

#include <memory>

#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeManager.h"

void RemoveAllEntryAttributes(TupleKeyStore& store, const FileAttributeKvHelperWrapperBase& helper, uint32_t node,
                              const FileId& file) {
  // Removing reads and deletes records only, never a stream.
  const FileAttributeManager attributes(store, std::make_unique<DefaultSystemVisibilityProvider>(), helper,
                                        std::make_unique<NullDataStreamReader>(),
                                        std::make_unique<NullDataStreamWriter>(), node);
  attributes.RemoveAllAttributes(file);
}
