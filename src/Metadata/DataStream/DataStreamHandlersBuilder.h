// Builds the data-stream reader and writer that the file-system actor hands
// to its attribute manager. Every format gets the null handlers; the
// callbacks the actor binds to itself are accepted for the handlers that
// would use them and kept by none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Metadata/DataStream/DataStreamHandlers.h"

class DataStreamHandlersBuilder {
 public:
  struct Params {
    /// The linked kelsum's version; it must be known.
    KelsumVersion version;
  };

  /// The file-system actor's operations a reader may call.
  struct ReaderInterface {
    std::function<void(const FileId&, uint64_t, MutableBuffer*)> read;
    std::function<void(const FileId&)> open;
  };

  /// The file-system actor's operations a writer may call.
  struct WriterInterface {
    std::function<void(const FileId&)> create;
    std::function<void(const std::string&)> remove;
    std::function<void(const FileId&, MemRange, uint64_t, bool)> write;
  };

  /// A NullDataStreamReader. An unknown version throws
  /// InvalidConfigException.
  static std::unique_ptr<DataStreamReaderBase> BuildReader(const Params& params, const ReaderInterface& interface);
  /// A NullDataStreamWriter. An unknown version throws
  /// InvalidConfigException.
  static std::unique_ptr<DataStreamWriterBase> BuildWriter(const Params& params, const WriterInterface& interface);
};
