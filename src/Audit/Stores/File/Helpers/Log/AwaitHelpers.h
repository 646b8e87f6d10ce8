// The calls the audit stores make on the kelsum's file-system actor, one
// FileSystem call each (CreateDirLogged and AwaitCreateDirectories a fixed
// sequence of them). Inside a resumable actor a call is awaited on that
// actor's stack, so the actor's other calls go on meanwhile; on any other
// thread it blocks until the answer comes. The actor's exceptions reach the
// caller as thrown, with their own type and text.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"

enum class ReadDirOrder : uint8_t {
  /// Names in ascending byte order.
  Ascending = 0,
  /// Names in descending byte order (so is any value but Ascending).
  Descending = 1,
};

bool AwaitDirExists(const ActorRef& fileSystem, const boost::filesystem::path& path);
bool AwaitFileExists(const ActorRef& fileSystem, const boost::filesystem::path& path);
/// The entry with its metadata (flags 0).
FsEntry AwaitGetEntry(const ActorRef& fileSystem, const boost::filesystem::path& path);
FileId AwaitGetFileId(const ActorRef& fileSystem, const boost::filesystem::path& path);
/// The entries in the order the actor lists them.
std::vector<FsEntry> AwaitReadDir(const ActorRef& fileSystem, const boost::filesystem::path& path);
/// The entries sorted by name as std::string orders names (unsigned bytes,
/// then the shorter first); Descending reverses that.
std::vector<FsEntry> AwaitReadDirSorted(const ActorRef& fileSystem, const boost::filesystem::path& path,
                                        ReadDirOrder order);
void AwaitClose(const ActorRef& fileSystem, const FileHandle& handle);
FileHandle AwaitCreateDir(const ActorRef& fileSystem, const boost::filesystem::path& path);
/// Creates the file without a lock.
FileHandle AwaitCreate(const ActorRef& fileSystem, const boost::filesystem::path& path);
/// Opens the file for reading, without a lock and without creating it.
FileHandle AwaitOpen(const ActorRef& fileSystem, const boost::filesystem::path& path);
void AwaitMove(const ActorRef& fileSystem, const boost::filesystem::path& from, const boost::filesystem::path& to,
               bool replace);

/// Creates the directory and closes its handle. A failure of either call is
/// logged at fatal level on the root logger ("Failed to create directory "
/// with the path and the error's text) and rethrown.
void CreateDirLogged(const ActorRef& fileSystem, const boost::filesystem::path& path);

/// Creates, from the top down, each directory of the path that is not there
/// yet (a leading "/" counts as the first level). A failure ends the walk
/// and passes through; what it created before stays. Takes no lock: another
/// writer's concurrent creation is the file-system actor's affair.
void AwaitCreateDirectories(const ActorRef& fileSystem, const boost::filesystem::path& path);
