/*
 * Wraps the file-system actor's methods as plain functions, so that the stores need not build
 * actor calls themselves. Each request passes through the Call template, which fixes the priority
 * and hands back the answer. The compound helpers are built on the single ones: a sorted listing
 * sorts the plain listing, and AwaitCreateDirectories checks each level and has CreateDirLogged
 * make the absent ones.
 */
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Actors/ActorCall.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileSystem/Interface/FileSystem.h"

namespace {

using Path = boost::filesystem::path;

// Priority 0 whatever the caller serves: the audit trail's calls never jump
// ahead of the user's own.
template <typename M, typename... Args>
decltype(auto) Call(const ActorRef& fileSystem, M method, Args&&... args) {
  // The local copy keeps the actor reference valid for the length of the call, whatever happens to
  // the caller's variable while it is awaited.
  const ActorRef target = fileSystem;
  return SyncCall(0, target, method, std::forward<Args>(args)...);
}

}  // namespace

bool AwaitDirExists(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::DirExists, path);
}

bool AwaitFileExists(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::FileExists, path);
}

FsEntry AwaitGetEntry(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
}

// Fetches the complete entry and keeps only its id, so a caller that also needs other metadata
// does better with AwaitGetEntry.
FileId AwaitGetFileId(const ActorRef& fileSystem, const Path& path) {
  return AwaitGetEntry(fileSystem, path).fileId;
}

std::vector<FsEntry> AwaitReadDir(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::ReadDir, path);
}

std::vector<FsEntry> AwaitReadDirSorted(const ActorRef& fileSystem, const Path& path, ReadDirOrder order) {
  std::vector<FsEntry> entries = AwaitReadDir(fileSystem, path);
  if (order == ReadDirOrder::Ascending) {
    std::sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  } else {
    // The comparison must stay strict: std::sort requires that equal names compare false in both
    // directions.
    std::sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) { return a.name > b.name; });
  }
  return entries;
}

void AwaitClose(const ActorRef& fileSystem, const FileHandle& handle) {
  Call(fileSystem, &FileSystem::Close, handle);
}

// The new directory comes back as an open handle, which the caller has to close.
FileHandle AwaitCreateDir(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::CreateDir, path);
}

FileHandle AwaitCreate(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::Create, path, FileSystem::LockingOptions{});
}

FileHandle AwaitOpen(const ActorRef& fileSystem, const Path& path) {
  return Call(fileSystem, &FileSystem::Open, path, DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
}

void AwaitMove(const ActorRef& fileSystem, const Path& from, const Path& to, bool replace) {
  Call(fileSystem, &FileSystem::Move, from, to, replace);
}

void CreateDirLogged(const ActorRef& fileSystem, const Path& path) {
  try {
    // Both calls sit inside the try, so a failed close is reported as a failed creation too,
    // although the directory exists by then.
    AwaitClose(fileSystem, AwaitCreateDir(fileSystem, path));
  } catch (const std::exception& error) {
    ORVIK_LOG_FATAL(LoggingSystem::Instance(), "Failed to create directory " << path << ": " << error.what());
    throw;
  }
}

void AwaitCreateDirectories(const ActorRef& fileSystem, const Path& path) {
  Path current;
  for (const Path& element : path) {
    // Grows the path by one element per round: "/a/b" is checked as "/", "/a" and "/a/b", so a
    // parent exists before its child is created.
    current /= element;
    if (!AwaitDirExists(fileSystem, current)) {
      CreateDirLogged(fileSystem, current);
    }
  }
}
