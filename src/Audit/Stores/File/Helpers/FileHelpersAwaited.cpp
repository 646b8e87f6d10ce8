// The helpers of FileHelpers.h that go through the file-system actor, apart
// from the rest so that what reads names and lines compiles without the
// actor runtime.
#include <optional>
#include <utility>

#include "Actors/ActorCall.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Interface/FileSystem.h"

// The range given to the callback points into the one buffer that the next read overwrites, so it
// is valid only during that callback.
void AwaitReadFileChunks(const ActorRef& fileSystem, const FileHandle& handle, uint64_t chunkSize,
                         const std::function<bool(MemRange)>& onChunk) {
  // An own copy keeps the same actor for the whole loop, even if the caller's variable changes
  // during an await.
  const ActorRef target = fileSystem;
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
  MutableBuffer buffer(chunkSize);
  for (uint64_t offset = 0;;) {
    const size_t read =
        SyncCall(0, target, &FileSystem::Read, context, static_cast<BasicMutableBuffer*>(&buffer), offset);
    if (read == 0) {
      return;
    }
    // Advances by the bytes received, not by the buffer size: reads of 4096, 100 and 0 bytes are
    // made at offsets 0, 4096 and 4196.
    offset += read;
    if (!onChunk(MemRange(buffer.Data(), read))) {
      return;
    }
  }
}

void AwaitReadFileLines(const ActorRef& fileSystem, const FileHandle& handle, unsigned long chunkSize,
                        const std::function<bool(std::string_view)>& onLine) {
  LogLineSplitter splitter;
  AwaitReadFileChunks(fileSystem, handle, chunkSize, [&](MemRange chunk) {
    // The splitter's false becomes the chunk callback's false, so a line callback that has seen
    // enough also stops further reads.
    return splitter.Feed(std::string_view(chunk.Data(), chunk.Size()), onLine);
  });
}

// The walk never turns back: with "2024" and "2023" on a level, only "2024" is entered, even if
// nothing in it satisfies the callback.
bool AwaitVisitNewestBranch(const ActorRef& fileSystem, const boost::filesystem::path& dir,
                            const std::function<bool(const boost::filesystem::path&)>& onFile) {
  if (!AwaitDirExists(fileSystem, dir)) {
    return false;
  }
  boost::filesystem::path current = dir;
  for (;;) {
    std::optional<boost::filesystem::path> next;
    for (const FsEntry& entry : AwaitReadDirSorted(fileSystem, current, ReadDirOrder::Descending)) {
      if (entry.type == FsEntry::Type::Dir) {
        next = current / entry.name;
        // Files whose names sort below this directory's are not offered.
        break;
      }
      if (onFile(current / entry.name)) {
        return true;
      }
    }
    if (!next) {
      return false;
    }
    current = std::move(*next);
  }
}
