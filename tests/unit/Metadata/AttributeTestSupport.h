// What the attribute tests share: the attribute manager of the newest format
// over a client store on LMDB with a real crypto context (a kelsum with one
// root share, see MetadataTestSupport.h), the null data-stream handlers the
// system builds, and one file entry whose LinkId differs from its FileId, so
// that values are sealed under the key of the link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/FileAttributeManager.h"
#include "MetadataTestSupport.h"

namespace MetadataTest {

struct AttributeParts {
  AttributeParts() : file(kelsum.PutEntry(FileId::Root(), "file", FsEntry::Type::File)) {}

  /// The manager of a node over the kelsum's store; another node's manager
  /// over the same store sees what that node would.
  std::unique_ptr<FileAttributeManager> Manager(
      uint32_t ofNode,
      std::unique_ptr<SystemVisibilityProvider> visibility = std::make_unique<DefaultSystemVisibilityProvider>()) {
    return std::make_unique<FileAttributeManager>(kelsum.Store().Store(), std::move(visibility), helper,
                                                  std::make_unique<NullDataStreamReader>(),
                                                  std::make_unique<NullDataStreamWriter>(), ofNode);
  }

  /// The bytes of the kelsum's LMDB data file once every commit is on disk.
  std::string DataFile() {
    kelsum.Store().Store().Flush();
    return kelsum.Store().DataFileBytes();
  }

  MetadataTestKelsum kelsum;
  NullDataStreamReader reader;
  FileAttributeKvHelperWrapper helper{kelsum.Context(), reader, KelsumVersion::V11};
  TestEntry file;
};

inline std::string Text(const MutableBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(buffer.Data(), buffer.Size());
}

inline MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

}  // namespace MetadataTest
