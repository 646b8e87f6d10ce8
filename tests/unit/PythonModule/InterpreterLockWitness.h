// The real facade with a witness in front: every operation the module calls
// is noted with whether the calling thread held the interpreter lock while
// it ran, then passed on unchanged.
#pragma once

#include <Python.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "Metadata/DirReaderCommon.h"
#include "Platform/Unix/FsPlatformHelperBase.h"

namespace python_test {

// Wraps another file system and records, for each operation, its name and whether the calling
// thread held Python's interpreter lock. Each override first calls Note, which samples the lock
// and appends to a shared list, and then forwards its arguments to the target, so a record exists
// even when the target throws. A test runs some Python code and then calls Take to collect the
// records and empty the list. Results and exceptions of the target reach the caller as they are.
class InterpreterLockWitness : public FileSystem {
 public:
  explicit InterpreterLockWitness(FileSystem& target) : target_(target) {}

  struct Call {
    std::string operation;
    // Sampled on the calling thread just before the call is passed on, so it tells nothing of a
    // lock taken or dropped deeper in the call.
    bool lockHeld;
  };
  /// The calls since the last Take, in the order they began.
  std::vector<Call> Take() {
    ThreadMutexLock lock(mutex_);
    // Hands the list out and leaves an empty one behind, in one step under the mutex, so no record
    // is lost or reported twice between two takes.
    return std::exchange(calls_, {});
  }

  FsEntry GetEntry(const Path& path, GetFlags::Type flags) override {
    Note("GetEntry");
    return target_.GetEntry(path, flags);
  }
  FsEntry GetEntryById(const FileContext& context) override {
    Note("GetEntryById");
    return target_.GetEntryById(context);
  }
  FileHandle Create(const Path& path, const LockingOptions& locking) override {
    Note("Create");
    return target_.Create(path, locking);
  }
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                  bool truncate) override {
    Note("Open");
    // A successful open leaves one record, "Open"; a failed one leaves two, "Open" and then "Open
    // refused".
    try {
      return target_.Open(path, access, locking, truncate);
    } catch (...) {
      // The lock is sampled a second time while the exception is in flight, so this record shows
      // the state the target left behind and may differ from the one under "Open".
      Note("Open refused");
      // Rethrows the same exception object, so its type and text still reach whoever translates it
      // for Python.
      throw;
    }
  }
  size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) override {
    Note("Read");
    return target_.Read(context, buffer, offset);
  }
  void Write(const FileContext& context, MemRange data, uint64_t offset) override {
    Note("Write");
    return target_.Write(context, data, offset);
  }
  uint64_t Append(const FileContext& context, MemRange data) override {
    Note("Append");
    return target_.Append(context, data);
  }
  void Close(const FileHandle& handle) override {
    Note("Close");
    return target_.Close(handle);
  }
  FileHandle CreateLink(const Path& path, const Path& target) override {
    Note("CreateLink");
    return target_.CreateLink(path, target);
  }
  Path ReadLink(const Path& path) override {
    Note("ReadLink");
    return target_.ReadLink(path);
  }
  void SetEndOfFile(const Path& path, uint64_t size) override {
    Note("SetEndOfFile");
    return target_.SetEndOfFile(path, size);
  }
  void SetEndOfFileById(const FileContext& context, uint64_t size) override {
    Note("SetEndOfFileById");
    return target_.SetEndOfFileById(context, size);
  }
  DeleteOutcome Delete(const Path& path) override {
    Note("Delete");
    return target_.Delete(path);
  }
  void ValidateDelete(const Path& path, const FileId& id) override {
    Note("ValidateDelete");
    return target_.ValidateDelete(path, id);
  }
  MoveOutcome Move(const Path& source, const Path& destination, bool replace) override {
    Note("Move");
    return target_.Move(source, destination, replace);
  }
  FileHandle CreateDir(const Path& path) override {
    Note("CreateDir");
    return target_.CreateDir(path);
  }
  DeleteOutcome DeleteDir(const Path& path) override {
    Note("DeleteDir");
    return target_.DeleteDir(path);
  }
  DeleteOutcome DeleteTree(const Path& path) override {
    Note("DeleteTree");
    return target_.DeleteTree(path);
  }
  std::vector<FsEntry> ReadDir(const Path& path) override {
    Note("ReadDir");
    return target_.ReadDir(path);
  }
  ReadDirResult ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) override {
    Note("ReadDirPartial");
    return target_.ReadDirPartial(path, cursor, maxCount);
  }
  bool IsDirEmpty(const Path& path) override {
    Note("IsDirEmpty");
    return target_.IsDirEmpty(path);
  }
  bool FileExists(const Path& path) override {
    Note("FileExists");
    return target_.FileExists(path);
  }
  bool DirExists(const Path& path) override {
    Note("DirExists");
    return target_.DirExists(path);
  }
  ListAttrResult ListAttributes(const Path& path) override {
    Note("ListAttributes");
    return target_.ListAttributes(path);
  }
  ListAttrResult ListAttributesById(const FileContext& context) override {
    Note("ListAttributesById");
    return target_.ListAttributesById(context);
  }
  GetAttrOutcome GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) override {
    Note("GetAttribute");
    // The target fills the caller's own buffer through this pointer; the witness neither reads nor
    // copies the value.
    return target_.GetAttribute(path, params, value);
  }
  SetAttrResult SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) override {
    Note("SetAttribute");
    return target_.SetAttribute(path, params, value);
  }
  void ValidateRemoveAttribute(const Path& path) override {
    Note("ValidateRemoveAttribute");
    return target_.ValidateRemoveAttribute(path);
  }
  RemoveAttrOutcome RemoveAttribute(const Path& path, std::string name) override {
    Note("RemoveAttribute");
    // The parameter is this method's own copy, so moving it on spares a second copy and leaves the
    // caller's string alone.
    return target_.RemoveAttribute(path, std::move(name));
  }
  FsSize GetSize() override {
    Note("GetSize");
    return target_.GetSize();
  }
  FsLimits GetLimits() override {
    Note("GetLimits");
    return target_.GetLimits();
  }
  FileSystemParams GetParams() override {
    Note("GetParams");
    return target_.GetParams();
  }
  FsStats GetStatistics() override {
    Note("GetStatistics");
    return target_.GetStatistics();
  }
  void FlushAll() override {
    Note("FlushAll");
    return target_.FlushAll();
  }
  void Flush(const FileHandle& handle) override {
    Note("Flush");
    return target_.Flush(handle);
  }
  PinningOutcome Pin(const Path& path) override {
    Note("Pin");
    return target_.Pin(path);
  }
  PinningOutcome Unpin(const Path& path) override {
    Note("Unpin");
    return target_.Unpin(path);
  }
  bool IsPinned(const Path& path) override {
    Note("IsPinned");
    return target_.IsPinned(path);
  }
  std::vector<FileId> GetPinnedRootIds() override {
    Note("GetPinnedRootIds");
    return target_.GetPinnedRootIds();
  }
  PreHydrationOutcome PreHydrate(const Path& path) override {
    Note("PreHydrate");
    return target_.PreHydrate(path);
  }
  void SyncAll(const std::stop_token& withdrawal) override {
    Note("SyncAll");
    // The caller's stop token goes through by reference, so a withdrawal requested during the call
    // can be seen by the target.
    return target_.SyncAll(withdrawal);
  }
  void Sync(const std::vector<FileId>& files) override {
    Note("Sync");
    return target_.Sync(files);
  }
  void SyncFolder(const FileId& folder, SyncDirection direction) override {
    Note("SyncFolder");
    return target_.SyncFolder(folder, direction);
  }
  bool LockByteRange(const LockFileParams& params) override {
    Note("LockByteRange");
    return target_.LockByteRange(params);
  }
  void UnlockByteRange(const UnlockFileParams& params) override {
    Note("UnlockByteRange");
    return target_.UnlockByteRange(params);
  }
  void SetUpdateTime(const Path& path, uint64_t time) override {
    Note("SetUpdateTime");
    return target_.SetUpdateTime(path, time);
  }
  void SetUpdateTimeById(const FileContext& context, uint64_t time) override {
    Note("SetUpdateTimeById");
    return target_.SetUpdateTimeById(context, time);
  }
  void SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) override {
    Note("SetUnixOwner");
    return target_.SetUnixOwner(path, owner);
  }
  void SetUnixMode(const Path& path, uint32_t mode) override {
    Note("SetUnixMode");
    return target_.SetUnixMode(path, mode);
  }
  void SetUnixModeById(const FileId& id, uint32_t mode) override {
    Note("SetUnixModeById");
    return target_.SetUnixModeById(id, mode);
  }
  void SuspendSync() override {
    Note("SuspendSync");
    return target_.SuspendSync();
  }
  void ResumeSync() override {
    Note("ResumeSync");
    return target_.ResumeSync();
  }
  const FileSystemPerformance& GetPerformance() override {
    Note("GetPerformance");
    // The reference is the one the target returned, so its lifetime does not depend on the
    // witness.
    return target_.GetPerformance();
  }

 private:
  // Called first in every override. It must run on the thread that made the call, since the
  // interpreter lock is a property of a thread. The name is a string literal, copied into the
  // record.
  void Note(const char* operation) {
    // Read before the mutex is taken, so waiting for another thread's record comes after the
    // sample and cannot affect it.
    const bool held = PyGILState_Check() != 0;
    // Held for the append alone and released on return, so concurrent operations still overlap
    // inside the target.
    ThreadMutexLock lock(mutex_);
    calls_.push_back(Call{operation, held});
  }

  // Borrowed: the target has to outlive the witness.
  FileSystem& target_;
  // Guards the list and nothing else; calls may arrive from several threads at once.
  ThreadMutex mutex_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
};

}  // namespace python_test
