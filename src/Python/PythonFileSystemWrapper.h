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
// Calls that may wait long (an open that locks the file or may create it,
// both of which may wait at the hub; byte-range locks; sync_all; the close
// of a handle that may have written, whose flush takes seconds for a large
// file) run on a
// thread of the wrapper's pool while the caller's thread waits for the
// answer in slices and asks its Interruption between them whether to go on:
// the binding raises a pending signal there, so Ctrl-C ends the wait at
// once. The call given up goes on alone: a blocking lock makes no further
// attempt, and a lock granted or a file opened after all is given back, so
// nothing stays held for a caller that is gone. The detach waits for such
// calls too.
//
// A handle's close begins by taking the handle from every later call (EBADF,
// as a closed descriptor), then waits for the calls on it already under way
// (a blocking lock among them is withdrawn), so that no write through it is
// acknowledged that its close's barrier did not carry.
//
// Threads: any thread, several at once; one mutex guards the handle table
// and the detach guard its own state, neither held across a facade call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/ThreadAnnotations.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Python/Internal/BackgroundCall.h"
#include "Python/Internal/DetachGuard.h"

namespace PythonModule {

class PythonFileSystemWrapper {
  struct OpenFile {
    FileHandle handle;
    /// As the program gave it to the open.
    std::string path;
    bool append = false;
    /// Opened with write access: only such a handle changes the file
    /// itself, and only such a handle has anything of its own to flush (a
    /// read-only kelsum refuses every flush).
    bool writable = false;
    /// Opened to read: a handle of "w" or "a" refuses reads, as a
    /// descriptor opened write-only does.
    bool readable = true;
    /// Opened with a lock: its close is the lock's barrier, which may wait
    /// at the hub, whatever the mode.
    bool locked = false;
    /// A write or a size change went through it: its close tells whether
    /// they went with a file that is gone.
    bool changed = false;
  };

 public:
  /// One call on an issued handle, from the look-up of its id until it
  /// goes: the handle's close waits for it. Move-only.
  class [[nodiscard]] HandleCall {
   public:
    HandleCall(HandleCall&& other) noexcept;
    HandleCall& operator=(HandleCall&&) = delete;
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
    ~HandleCall();

    const OpenFile& File() const { return file_; }
    /// Asked to stop once the handle's close has begun.
    std::stop_token Closing() const { return closing_; }

   private:
    friend class PythonFileSystemWrapper;
    HandleCall(PythonFileSystemWrapper* wrapper, uint64_t id, const OpenFile& file, std::stop_token closing);

    /// Null once moved from.
    PythonFileSystemWrapper* wrapper_;
    uint64_t id_;
    OpenFile file_;
    std::stop_token closing_;
  };

  /// What a read fetches once clipped to the file: `count` bytes (0: none
  /// at all) from `offset` of the open file, the read counted as a call on
  /// its handle until the plan goes.
  struct ReadPlan {
    FileContext context;
    uint64_t offset = 0;
    uint64_t count = 0;
    /// The path the file was opened by, which a failed read names.
    std::string path;
    HandleCall call;
  };

  /// Run by the thread that waits for a call running on a thread of the
  /// pool, between the slices of its wait: it throws to give up (the binding
  /// raises a pending signal's exception), and the exception leaves the
  /// call while the call goes on alone. Empty: the wait lasts to the answer.
  using Interruption = std::function<void()>;
  /// The longest a waiting thread goes without asking its Interruption.
  static constexpr std::chrono::milliseconds kInterruptionSlice{20};
  /// The most symbolic links an open follows, as many as a path walk does.
  static constexpr int kMaxLinks = 16;

  /// `fileSystem` stays the caller's and must outlive the wrapper or its
  /// Detach; null throws std::runtime_error "FileSystem pointer cannot be null".
  explicit PythonFileSystemWrapper(FileSystem* fileSystem);
  /// Detach.
  ~PythonFileSystemWrapper();
  PythonFileSystemWrapper(const PythonFileSystemWrapper&) = delete;
  PythonFileSystemWrapper& operator=(const PythonFileSystemWrapper&) = delete;

  /// Stops the wrapper's use of the facade: withdraws the calls running on
  /// the pool (a caller whose call the withdrawal cut short gets
  /// std::runtime_error, as after the detach; one whose call finished all
  /// the same gets what it did), waits for the calls running on it to
  /// return (the undo of those given up included), then closes every
  /// handle still open (Close alone, in ascending id order, then those just
  /// opened, errors ignored) and ends the pool's threads. Later calls throw
  /// std::runtime_error. A second detach does nothing.
  void Detach();

  // ---- By path -----------------------------------------------------------------------------------
  // A facade failure of a call on a path (Open and Create included) is
  // thrown as a PathFailure on the path, a move's on both paths, a link's
  // on its target and itself (as the system's own calls name them), so that
  // Python gets them as filename and filename2; a detached wrapper's
  // refusal is thrown as it is. A creation refused for its name, the
  // directory being there, throws std::system_error EINVAL.

  /// A file throws NotDirException, as the facade lists it as empty.
  std::vector<FsEntry> ReadDir(const std::string& path);
  /// The root throws DirExistsException.
  void CreateDir(const std::string& path);
  /// Recursive: the entries first, depth first in listing order (links are
  /// deleted, never followed), then the directory; no rollback. The root
  /// throws std::system_error EBUSY before anything is deleted, as the
  /// system refuses to remove a mount point.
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
  /// A sync given up goes on alone.
  void SyncAll(const Interruption& interruption = {});
  void SetEndOfFile(const std::string& path, uint64_t size);
  /// The kelsum's UUID, 8-4-4-4-12 lowercase hexadecimal digits.
  std::string GetId();
  std::string GetName();

  // ---- By handle ---------------------------------------------------------------------------------
  /// Modes: "r", "rb" read; "r+", "r+b", "rb+" read and write; "w", "wb"
  /// write, created when missing and emptied; "a", "ab" write, created when
  /// missing, every write at the end of the file. Lock types: "" none,
  /// "shared", "exclusive" (held until close). Anything else throws
  /// std::invalid_argument before the facade is called; the lock type is
  /// checked first. A symbolic link is followed to its target (from the
  /// root, at most kMaxLinks of them); a dangling one throws
  /// InvalidPathException, a directory IsDirException, nothing created.
  /// An open given up takes no id: a file it opens all the same is closed
  /// (its lock released with it) and not emptied.
  uint64_t Open(const std::string& path, const std::string& mode, const std::string& lockType,
                const Interruption& interruption = {});
  /// A new file, opened; an existing one throws the facade's error.
  uint64_t Create(const std::string& path);
  /// Takes the id from every later call, waits for the calls on it under
  /// way (withdrawing a blocking lock), then flushes a handle that may have
  /// written and closes it; the close of a handle that holds a lock is the
  /// lock's barrier, whatever its mode. The id is gone even when either
  /// fails. A flush
  /// that fails because another daemon deleted the file meanwhile throws a
  /// PathFailure of std::system_error ESTALE on the path the file was
  /// opened by, as the calls through the handle below do then. A close
  /// given up goes on alone to its end: the file's changes are flushed and
  /// the handle closed all the same.
  void Close(uint64_t handleId, const Interruption& interruption = {});
  /// `size` negative: up to the end of the file. A handle opened to write
  /// only ("w", "a") throws std::system_error EBADF.
  ReadPlan PlanRead(uint64_t handleId, int64_t size, uint64_t offset);
  /// Reads the plan's bytes into `buffer` (at least `count` bytes); returns
  /// how many were read. Stored data that fails its integrity check (a
  /// damaged object, whose decryption the block pipeline refuses) throws a
  /// PathFailure of std::system_error EIO on the path the file was opened by.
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
  /// throws std::invalid_argument (an unknown id is reported first). A
  /// blocking lock given up makes no attempt after the one under way; a
  /// range granted all the same is unlocked. A blocking lock whose handle's
  /// close begins makes no further attempt either, and throws
  /// BadHandleError. A length of 0 locks from `offset` to the end of the
  /// file, however it grows. Here and in the unlocks, a
  /// file another daemon deleted meanwhile throws a PathFailure of
  /// std::system_error ESTALE on the path the file was opened by.
  bool LockByteRange(uint64_t handleId, uint64_t offset, uint64_t length, const std::string& lockType, bool blocking,
                     const Interruption& interruption = {});
  void UnlockByteRange(uint64_t handleId, uint64_t offset, uint64_t length);
  void UnlockAllByteRanges(uint64_t handleId);

 private:
  /// An issued id: its file, the calls on it under way, and its close.
  struct Issued {
    OpenFile file;
    size_t calls = 0;
    /// Set once the close has begun: every later call is refused.
    bool closing = false;
    /// Asked to stop as the close begins: the blocking locks under way
    /// make no further attempt.
    std::stop_source closed{};
  };
  /// The path a chain of links at the end of `path` leads to, each target
  /// read from the root, as the system follows a final link; `path` itself
  /// where no link ends it. SymlinkTooDeepException past kMaxLinks.
  FileSystem::Path WhereLinksLead(const std::string& path);
  /// A call on the open file of an id; BadHandleError "Invalid file handle
  /// ID: " and the id when there is none or its close has begun (Close the
  /// same).
  HandleCall Resolve(uint64_t handleId) EXCLUDES(mutex_);
  /// The end of a call of Resolve's.
  void EndCall(uint64_t handleId) EXCLUDES(mutex_);
  /// Refuses the id to every later call and withdraws the blocking locks
  /// under way on it; returns its file. BadHandleError as Resolve.
  OpenFile BeginClose(uint64_t handleId) EXCLUDES(mutex_);
  /// Once no call on the id is under way, takes it out of the table and
  /// returns its file as they left it (`file` where the detach took it).
  OpenFile AwaitCallsThenForget(uint64_t handleId, OpenFile file) EXCLUDES(mutex_);
  /// A byte-range lock was granted through the id: its close is a barrier.
  void NoteLocked(uint64_t handleId) EXCLUDES(mutex_);
  /// The handle of the id changed the file (OpenFile::changed).
  void NoteChanged(uint64_t handleId) EXCLUDES(mutex_);
  /// Keeps a file just opened, inside the open's use, until its caller
  /// issues it an id (Issue) or gives it up (CloseGivenUp); a detach that
  /// comes between closes it with the others. Returns its key.
  uint64_t Hold(const OpenFile& file) EXCLUDES(mutex_);
  /// The next id, for the held file of `key`: the open took effect, so its
  /// caller gets an id even when the detach closed the file meanwhile (the
  /// id then raises as every call after the detach does).
  uint64_t Issue(uint64_t key) EXCLUDES(mutex_);
  /// Open of the facade through every link on the way to a file; see Open.
  FileHandle OpenTarget(const std::string& path, DesiredAccess::Type access,
                        const FileSystem::LockingOptions& locking, bool create);
  /// std::system_error EBADF "File not open for writing" for a handle opened
  /// to read only, as the system refuses a write through such a descriptor.
  static void RequireWritable(const OpenFile& file);
  /// std::system_error EBADF "File not open for reading" for a handle opened
  /// to write only.
  static void RequireReadable(const OpenFile& file);
  /// Runs `work` on a thread of the pool and waits for its answer, asking
  /// `interruption` between slices. When it throws, the call is given up
  /// (its undo gets what it achieves) and the exception goes on.
  template <class Result>
  Result Await(typename Internal::BackgroundCall<Result>::Work work,
               typename Internal::BackgroundCall<Result>::Undo undo, const Interruption& interruption);
  /// Facade calls of a call given up, inside a use of their own; a detached
  /// wrapper makes none, as its detach has closed every handle it knew and
  /// the facade goes next. Errors are swallowed: nobody waits for them.
  void UnlockGivenUp(const FileHandle& handle, uint64_t offset, uint64_t length);
  /// Closes the held file of `key`, unless the detach closed it first.
  void CloseGivenUp(uint64_t key);

  /// Reached only inside a use of the guard, and by Detach once none runs.
  FileSystem* const fileSystem_;
  /// Every call on the facade runs inside one of its uses, so that Detach waits.
  Internal::DetachGuard guard_;
  ThreadMutex mutex_;
  std::map<uint64_t, Issued> handles_ GUARDED_BY(mutex_);
  /// A call on an issued id ended.
  std::condition_variable callEnded_;
  uint64_t nextHandleId_ GUARDED_BY(mutex_) = 1;
  /// Files opened whose callers have no id yet, by key.
  std::map<uint64_t, OpenFile> held_ GUARDED_BY(mutex_);
  uint64_t nextHeldKey_ GUARDED_BY(mutex_) = 1;
  /// Where the calls that may wait long run. Last: its threads end before
  /// the rest goes.
  Internal::BackgroundThreads threads_;
};

}  // namespace PythonModule
