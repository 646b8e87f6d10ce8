// The base of every preloader: one preload request of the preload manager,
// walking one entry of the kelsum (a file, or a directory with everything
// below it) and issuing the I/O of its kind for each file it meets, one
// request per turn that the manager grants. It holds the request's
// parameters, its state and counters, the file being worked on, the entry
// iterator that hands it one file after another, and the event that tells
// waiters that it has stopped. The kinds supply the virtual operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Actors/ActorEvent.h"
#include "Actors/Fwd.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "Platform/SecureString.h"

/// One entry queued for a walk: the entry, its full path in normal form and
/// its key (empty where none is known; wiped when freed).
struct PreloadEntry {
  FsEntry entry;
  std::string path;
  SecureString key;
};

/// The file a preloader works on (directories and links are delivered the
/// same way), shared between the preloader and the completions of the file's
/// requests in flight.
struct EntryPreload {
  /// The metadata step of the file is not done.
  static constexpr uint8_t kPhaseMetadata = 0;
  /// A metadata request for the file is in flight.
  static constexpr uint8_t kPhaseMetadataInFlight = 1;
  /// The file is in its data step, or needs nothing more.
  static constexpr uint8_t kPhaseData = 2;

  FsEntry entry;
  uint32_t blockCount = 0;
  std::string path;
  /// Block requests for the file carry it; may be empty.
  SecureString key;
  uint8_t phase = kPhaseMetadata;
  /// The index of the next block to request: the blocks requested so far.
  uint32_t nextBlock = 0;
  uint32_t completedBlocks = 0;
};

/// What a preloader asks of the entry iterator that walks its tree; the
/// iterators of the kelsum formats implement it. Used only on the preload
/// manager's actor.
class PreloaderEntryIteratorBase {
 public:
  /// Skips a candidate entry when it answers true.
  using Filter = std::function<bool(const FsEntry&)>;

  /// One step of the walk.
  struct NextResult {
    /// Files the iterator finished by itself while looking.
    uint64_t files = 0;
    /// Directories read during the step.
    uint64_t dirs = 0;
    /// Empty when nothing is delivered now.
    std::shared_ptr<EntryPreload> file;
  };

  virtual ~PreloaderEntryIteratorBase() = default;

  /// The next entry of the walk; may suspend the calling actor call while a
  /// directory is read. May throw Preloader::OfflineModeException.
  virtual NextResult AwaitNext(const Filter& skip) = 0;
  /// Queues one explicit entry.
  virtual void AddEntry(const FsEntry& entry) = 0;
  /// The delivered entry needs nothing more.
  virtual void OnFileDone(const EntryPreload& file) = 0;
  /// Entries are still queued or delivered and not done.
  virtual bool HasPendingEntries() const = 0;
  /// Drops every queued entry.
  virtual void Clear() = 0;
  /// 1 when the path, something below it or a directory above it is still
  /// pending; 2 when not.
  virtual int GetPathState(const std::string& path) const = 0;
  /// File-system calls of the walk in flight.
  virtual uint32_t GetOutstandingReadDirs() const = 0;
};

/// Lives inside the preload manager's actor and is used only on it: no locks,
/// plain counters. Only the managers' CreatePreloader builds one.
class Preloader {
 public:
  /// Thrown, inside ExceptionWrapper, by the walk when the metadata it needs
  /// cannot be read; the manager retries.
  ORVIK_EXCEPTION_CLASS_WITH_DEFAULT(OfflineModeException, std::runtime_error, "Offline mode error.");

  /// The parameters of one request, built by the preload manager.
  struct Params {
    /// Takes over `key` by exchange: the caller's key is left empty.
    Params(PreloadController* controller, ActorRef&& fileSystem, const Logger& logger, PreloadType type,
           const PreloadEntry& root, SecureString& key);

    /// The manager's logger, through which the preloader logs.
    Logger logger;
    /// Not owned.
    PreloadController* controller;
    /// The file-system actor; handed on to the entry iterator.
    ActorRef fileSystem;
    PreloadType type;
    /// The root of the walk; its id is the preloader's root id.
    FsEntry entry;
    /// The full path of the root.
    std::string path;
    /// The root's encryption key.
    SecureString key;
  };

  /// Running, no iterator, a placeholder file that needs nothing, so that the
  /// first IssueIo asks the iterator for a real one. Inside the constructing
  /// actor only (it owns the done event).
  explicit Preloader(const Params& params);
  Preloader(const Preloader&) = delete;
  Preloader& operator=(const Preloader&) = delete;

  virtual ~Preloader();
  virtual PreloadType GetType() const = 0;
  /// Starts the walk again from the root without leaving the current state;
  /// NotImplementedException "This operation is not implemented." unless a
  /// kind supports it.
  virtual void Reset();
  /// Makes the preloader run from the root of its entry with a new iterator;
  /// the counters stay.
  virtual void Start();

  /// Issues at most one request; true when one was issued (or the kind's step
  /// for the current file was taken). May suspend the calling actor call.
  bool IssueIo();
  /// Asks the preloader to stop; it stops at once when nothing is in flight.
  void Abort();
  /// Abort and, while still aborting, AwaitCompletion; nothing on a finished
  /// preloader.
  void AbortAndWait();
  /// Returns once the preloader has stopped.
  void AwaitCompletion();
  /// The iterator's state of the path; 0 without an iterator.
  int GetPathState(const std::string& path) const;

  PreloaderState GetState() const { return state_; }
  bool IsActive() const { return state_ == PreloaderState::Running || state_ == PreloaderState::Aborting; }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  uint64_t GetTotalFetches() const { return totalFetches_; }
  uint64_t GetTotalFiles() const { return totalFiles_; }
  uint64_t GetTotalDirs() const { return totalDirs_; }
  uint32_t GetOutstandingFetches() const { return outstandingFetches_; }
  /// The iterator's directory reads in flight; 0 without an iterator.
  uint32_t GetOutstandingReadDirs() const;
  const FsEntry& GetEntry() const { return entry_; }
  const std::string& GetPath() const { return path_; }
  const SecureString& GetKey() const { return key_; }
  const Logger& GetLogger() const { return logger_; }
  PreloadController* GetController() const { return controller_; }
  const ActorRef& GetFileSystem() const { return fileSystem_; }
  /// The record the manager's queries report.
  PreloaderInfo GetInfo() const;

 protected:
  /// Whether a request may be issued now: exactly while Running.
  virtual bool CanIssueIo();
  /// Issues the next request for the current file.
  virtual void DoIssueIo() = 0;
  /// Run when the preloader stops.
  virtual void OnDeactivated() {}
  /// Whether anything is still to be issued or awaited.
  virtual bool HasPendingWork() = 0;
  /// True for an entry the walk is to pass over.
  virtual bool ShouldSkipEntry(const FsEntry& entry) = 0;
  /// Whether the current file needs no further request.
  virtual bool IsCurrentFileDone() = 0;
  /// The iterator a start walks with, over the root and the file-system
  /// actor; the kind picks the one of its kelsum format.
  virtual std::unique_ptr<PreloaderEntryIteratorBase> CreateEntryIterator(PreloadEntry&& root,
                                                                          ActorRef fileSystem) = 0;

  void SetState(PreloaderState state) { state_ = state; }
  /// Awaits the iterator's next file and makes it current; false when none
  /// came (the current file stays).
  bool AwaitSetNextFile();
  /// After every completed request and whenever IssueIo cannot issue:
  /// finishes the preloader when nothing is pending, or when aborting with
  /// nothing in flight.
  void CheckCompletion();
  void Finish();
  void Deactivate();

  PreloadController* controller_;
  PreloaderState state_ = PreloaderState::Running;
  /// Bytes fetched, block requests completed, files finished, directories
  /// scanned.
  uint64_t totalBytes_ = 0;
  uint64_t totalFetches_ = 0;
  uint64_t totalFiles_ = 0;
  uint64_t totalDirs_ = 0;
  /// Requests issued and not yet completed, of every sort.
  uint32_t outstandingFetches_ = 0;
  std::shared_ptr<EntryPreload> currentFile_;
  /// The kelsum's block size, read at construction.
  uint64_t blockSize_;
  std::unique_ptr<PreloaderEntryIteratorBase> iterator_;
  Logger logger_;
  ActorRef fileSystem_;
  FsEntry entry_;
  std::string path_;
  SecureString key_;
  ActorEvent doneEvent_;
};
