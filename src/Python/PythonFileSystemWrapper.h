// The native object behind the Python class FileSystem: the file-system
// facade of a linked kelsum with small integer handle ids instead of the
// facade's handles, open modes and lock types given as texts, reads clipped
// to the file size and a recursive directory delete. It knows nothing of the
// interpreter: the binding releases the interpreter lock around the calls
// that wait.
//
// Life: Python holds the wrapper by shared ownership, but not the facade.
// The owner of the facade detaches the wrapper before the facade goes
// (unlink, stop): the detach waits for the calls running on the facade,
// closes the handles still open, and from then on every call raises
// std::runtime_error instead of reaching a freed facade.
//
// Threads: any thread, several at once; one mutex guards the handle table
// and the detach guard its own state, neither held across a facade call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/ThreadAnnotations.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Python/Internal/DetachGuard.h"

namespace PythonModule {

class PythonFileSystemWrapper {
 public:
  /// What a read fetches once clipped to the file: `count` bytes (0: none
  /// at all) from `offset` of the open file.
  struct ReadPlan {
    FileContext context;
    uint64_t offset = 0;
    uint64_t count = 0;
  };

  /// `fileSystem` stays the caller's and must outlive the wrapper or its
  /// Detach; null throws std::runtime_error "FileSystem pointer cannot be null".
  explicit PythonFileSystemWrapper(FileSystem* fileSystem);
  /// Detach.
  ~PythonFileSystemWrapper();
  PythonFileSystemWrapper(const PythonFileSystemWrapper&) = delete;
  PythonFileSystemWrapper& operator=(const PythonFileSystemWrapper&) = delete;

  /// Stops the wrapper's use of the facade: waits until the calls running on
  /// it have returned, then closes every handle still open (Close alone, in
  /// ascending id order, errors ignored). Later calls throw
  /// std::runtime_error. A second detach does nothing.
  void Detach();

  // ---- By path -----------------------------------------------------------------------------------
  // A facade failure of a call on a path (Open and Create included) is
  // thrown as a PathFailure on the path, a move's on both paths, so that
  // Python gets them as filename and filename2; a detached wrapper's
  // refusal is thrown as it is.

  /// A file throws NotDirException, as the facade lists it as empty.
  std::vector<FsEntry> ReadDir(const std::string& path);
  /// The root throws DirExistsException.
  void CreateDir(const std::string& path);
  /// Recursive: the entries first, depth first in listing order (links are
  /// deleted, never followed), then the directory; no rollback.
  void DeleteDir(const std::string& path, bool recursive);
  bool DirExists(const std::string& path);
  void CreateSymlink(const std::string& targetPath, const std::string& linkPath);
  /// An entry that is no link throws InvalidPathException naming `linkPath`.
  std::string ReadSymlink(const std::string& linkPath);
  void Delete(const std::string& path);
  void Move(const std::string& sourcePath, const std::string& destinationPath);
  bool FileExists(const std::string& path);
  FsEntry GetEntry(const std::string& path);
  FsSize GetSize();
  FsStats GetStatistics();
  void SyncAll();
  void SetEndOfFile(const std::string& path, uint64_t size);
  /// The kelsum's UUID, 8-4-4-4-12 lowercase hexadecimal digits.
  std::string GetId();
  std::string GetName();

  // ---- By handle ---------------------------------------------------------------------------------
  /// Modes: "r", "rb" read; "r+", "r+b", "rb+" read and write; "w", "wb"
  /// read and write, created when missing and emptied; "a", "ab" the same,
  /// created when missing, every write at the end of the file. Lock types:
  /// "" none, "shared", "exclusive" (held until close). Anything else
  /// throws std::invalid_argument before the facade is called; the lock
  /// type is checked first.
  uint64_t Open(const std::string& path, const std::string& mode, const std::string& lockType);
  /// A new file, opened; an existing one throws the facade's error.
  uint64_t Create(const std::string& path);
  /// Flush, then Close; the id is gone even when either fails.
  void Close(uint64_t handleId);
  /// `size` negative: up to the end of the file.
  ReadPlan PlanRead(uint64_t handleId, int64_t size, uint64_t offset);
  /// Reads the plan's bytes into `buffer` (at least `count` bytes); returns
  /// how many were read.
  size_t ReadInto(const ReadPlan& plan, char* buffer);
  /// Writes at `offset`, or at the end of the file for a handle opened to
  /// append (one operation of the file system: appends through several
  /// handles or threads never land on the same bytes); returns the length
  /// of `data`. A handle opened to read only throws std::system_error EBADF
  /// and changes nothing.
  uint64_t Write(uint64_t handleId, MemRange data, uint64_t offset);
  /// The same refusal for a handle opened to read only.
  void SetEndOfFileByHandle(uint64_t handleId, uint64_t size);
  /// Lock types: "exclusive", "shared" or "read", "write"; anything else
  /// throws std::invalid_argument (an unknown id is reported first).
  bool LockByteRange(uint64_t handleId, uint64_t offset, uint64_t length, const std::string& lockType,
                     bool blocking);
  void UnlockByteRange(uint64_t handleId, uint64_t offset, uint64_t length);
  void UnlockAllByteRanges(uint64_t handleId);

 private:
  struct OpenFile {
    FileHandle handle;
    bool append = false;
    /// Opened with write access: only such a handle changes the file, and
    /// only such a handle has anything to flush (a read-only kelsum refuses
    /// every flush).
    bool writable = false;
  };
  /// The open file of an id; BadHandleError "Invalid file handle ID: " and
  /// the id when there is none (Close the same).
  OpenFile Resolve(uint64_t handleId) EXCLUDES(mutex_);
  uint64_t Issue(const FileHandle& handle, bool append, bool writable) EXCLUDES(mutex_);
  /// std::system_error EBADF "File not open for writing" for a handle opened
  /// to read only, as the system refuses a write through such a descriptor.
  static void RequireWritable(const OpenFile& file);
  static void DeleteTree(FileSystem& fileSystem, const FileSystem::Path& path);

  /// Reached only inside a use of the guard, and by Detach once none runs.
  FileSystem* const fileSystem_;
  /// Every call on the facade runs inside one of its uses, so that Detach waits.
  Internal::DetachGuard guard_;
  ThreadMutex mutex_;
  std::map<uint64_t, OpenFile> handles_ GUARDED_BY(mutex_);
  uint64_t nextHandleId_ GUARDED_BY(mutex_) = 1;
};

}  // namespace PythonModule
