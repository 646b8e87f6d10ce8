#include "Python/PythonFileSystemWrapper.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/uuid/uuid_io.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Logging/Logger.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "Python/ExceptionTranslation.h"
#include "Python/Internal/NameRefusal.h"

namespace PythonModule {

namespace {

using KeyRangeLocking::LockType;
using Path = FileSystem::Path;
using Internal::NameRefusedAsTheSystemDoes;

// Reads up to this size are sized by the caller's request, larger ones by the
// file's size: a buffer never exceeds what the file holds by more.
constexpr uint64_t kUnclippedReadLimit = 16 * 1024 * 1024;

constexpr char kDetached[] =
    "This FileSystem object is no longer usable: its kelsum was unlinked or its daemon stopped";

FileContext ContextOf(const FileHandle& handle) {
  return FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle};
}

struct OpenMode {
  DesiredAccess::Type access = DesiredAccess::kRead;
  bool create = false;
  bool truncate = false;
  bool append = false;
  bool readable = true;
};

OpenMode ParseMode(const std::string& mode) {
  constexpr DesiredAccess::Type kReadWrite = DesiredAccess::kRead | DesiredAccess::kWrite;
  if (mode == "r" || mode == "rb") {
    return OpenMode{DesiredAccess::kRead, false, false, false};
  }
  if (mode == "r+" || mode == "r+b" || mode == "rb+") {
    return OpenMode{kReadWrite, false, false, false};
  }
  // The facade is asked for reading too, as the truncation and the appends
  // of these modes need; the handle itself refuses reads.
  if (mode == "w" || mode == "wb") {
    return OpenMode{kReadWrite, true, true, false, false};
  }
  if (mode == "a" || mode == "ab") {
    return OpenMode{kReadWrite, true, false, true, false};
  }
  throw std::invalid_argument("Unsupported file mode: " + mode +
                              ". Use 'r', 'rb', 'r+', 'r+b', 'w', 'wb', 'a', or 'ab'.");
}

// The whole-file lock of an open. A text the caller may have meant as a
// lock ("read", "write", a typo) must not open the file unlocked.
LockType ParseOpenLock(const std::string& lockType) {
  if (lockType.empty()) {
    return LockType::Nil;
  }
  if (lockType == "shared") {
    return LockType::ConcurrentRead;
  }
  if (lockType == "exclusive") {
    return LockType::Exclusive;
  }
  throw std::invalid_argument("Unsupported lock type: " + lockType +
                              ". Use '' (no lock), 'shared', or 'exclusive'.");
}

LockType ParseRangeLock(const std::string& lockType) {
  if (lockType == "exclusive") {
    return LockType::Exclusive;
  }
  if (lockType == "shared" || lockType == "read") {
    return LockType::ProtectedRead;
  }
  if (lockType == "write") {
    return LockType::ProtectedWrite;
  }
  throw std::invalid_argument("Invalid lock type: " + lockType + ". Use 'exclusive', 'shared', 'read', or 'write'.");
}

// Whether a directory on the way to the path's last name is a file (a link
// on the way followed): the system's own calls then refuse the path as
// ENOTDIR, where the facade finds only nothing there.
bool RunsThroughFile(FileSystem& fileSystem, const Path& path) {
  const Path normalized = FsUtils::NormalizePath(path);
  Path walked;
  for (auto element = normalized.begin(); element != normalized.end(); ++element) {
    if (std::next(element) == normalized.end()) {
      return false;
    }
    walked /= *element;
    FsEntry entry;
    try {
      entry = fileSystem.GetEntry(walked, FileSystem::GetFlags::kFollowLinks | FileSystem::GetFlags::kSkipMetadata);
    } catch (const InvalidPathException&) {
      return false;
    }
    if (entry.type != FsEntry::Type::Dir) {
      return entry.type == FsEntry::Type::File;
    }
  }
  return false;
}

// Whether the destination lies inside the directory at the source, as the
// system refuses it (EINVAL): the facade finds no place for it. However
// either is spelled (the other Unicode normal form, other letter case, a
// link to the directory or into it), the directory is met on the way to the
// destination's parent, each link on the way replaced by its target.
bool IsMoveIntoItself(FileSystem& fileSystem, const Path& source, const Path& destination) {
  FsEntry moved;
  try {
    // Not followed: a link moved takes nothing along.
    moved = fileSystem.GetEntry(source, FileSystem::GetFlags::kSkipMetadata);
  } catch (const InvalidPathException&) {
    return false;
  }
  if (moved.type != FsEntry::Type::Dir || moved.isRoot) {
    return false;
  }
  const Path parent = FsUtils::NormalizePath(destination).parent_path();
  std::deque<Path> left(parent.begin(), parent.end());
  Path walked("/");
  for (int links = 0; !left.empty();) {
    walked /= left.front();
    left.pop_front();
    FsEntry step;
    try {
      step = fileSystem.GetEntry(walked, FileSystem::GetFlags::kSkipMetadata);
    } catch (const InvalidPathException&) {
      return false;
    }
    if (step.fileId == moved.fileId) {
      return true;
    }
    if (step.type == FsEntry::Type::Link) {
      // A target is read from the root, as every path walk reads it.
      if (++links > PythonFileSystemWrapper::kMaxLinks) {
        return false;
      }
      const Path target = FsUtils::NormalizePath(fileSystem.ReadLink(walked));
      left.insert(left.begin(), target.begin(), target.end());
      walked = Path("/");
    } else if (step.type != FsEntry::Type::Dir) {
      return false;
    }
  }
  return false;
}

// `call()`, a path it finds missing because it runs through a file refused
// as not a directory. Looked into outside the handler: the look awaits the
// facade.
template <typename Call>
decltype(auto) RefusedAsTheSystemDoes(FileSystem& fileSystem, const Path& path, Call&& call) {
  std::exception_ptr missing;
  try {
    return call();
  } catch (const InvalidPathException&) {
    missing = std::current_exception();
  }
  if (RunsThroughFile(fileSystem, path)) {
    ORVIK_THROW(NotDirException("This is not a directory."), path);
  }
  std::rethrow_exception(missing);
}

// A ".." is taken from the directory it stands in, as the system's own
// walk takes it: "/a/missing/.." leads nowhere, though its text leads to
// "/a", which is where the facade's lookups, reading the text, would go.
void RequireDirectoriesBeforeDotDot(FileSystem& fileSystem, const Path& path) {
  Path walked("/");
  for (const Path& element : path) {
    if (element == "..") {
      if (!fileSystem.DirExists(walked)) {
        if (fileSystem.FileExists(walked)) {
          ORVIK_THROW(NotDirException("This is not a directory."), path);
        }
        ORVIK_THROW(InvalidPathException("The path is invalid."), path);
      }
      walked = Path("/") / FsUtils::NormalizePath(walked.parent_path());
    } else if (element != "." && element != "/" && !element.empty()) {
      walked /= element;
    }
  }
}

// `call()`, a size or offset past what a kelsum file holds refused as the
// system refuses a file grown past its limit (EFBIG).
template <typename Call>
decltype(auto) TooBigAsTheSystemSays(Call&& call) {
  try {
    return call();
  } catch (const FileStore::FileTooBigException&) {
    throw std::system_error(EFBIG, std::generic_category(), "The file size limit of the kelsum is exceeded");
  }
}

// `call()` through a handle, the handle's file found gone (another daemon
// deleted it meanwhile: its node, or its entry, is no more) refused as the
// system refuses a stale handle; the facade names only the file's id.
[[noreturn]] void ThrowStale() {
  throw std::system_error(ESTALE, std::generic_category(), "The file of this handle was deleted");
}

// Whether the file of the handle is gone (another daemon deleted it, and
// this one has heard of it): the entry is found by id no more. Any other
// failure of the look-up (a share that may not read the entry) tells
// nothing of it.
bool IsGone(FileSystem& fileSystem, const FileHandle& handle) {
  try {
    static_cast<void>(fileSystem.GetEntryById(ContextOf(handle)));
  } catch (const InvalidKeyException&) {
    return true;
  } catch (const InvalidPathException&) {
    return true;
  } catch (const std::exception&) {
  }
  return false;
}

template <typename Call>
decltype(auto) StaleAsTheSystemSays(Call&& call) {
  try {
    return call();
  } catch (const InvalidKeyException&) {
  } catch (const InvalidPathException&) {
  }
  ThrowStale();
}

// The empty path names nothing, as the system's own calls read it; the
// facade would take it for the root, and open it, or move onto it.
void RequireSomePath(const std::string& path) {
  if (path.empty()) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), Path(path));
  }
}

// Whether the path is spelled as a directory's, its last element a
// separator or "." ("/d/f/", "/d/f/."): the system takes it for a directory
// only, a link at its end followed.
bool SpelledAsDirectory(const std::string& path) {
  return path.size() > 1 && (path.back() == '/' || (path.back() == '.' && path[path.size() - 2] == '/'));
}

// A path spelled as a directory's that leads to anything else (a file, a
// link to one) is refused as not a directory, as the system refuses it;
// the facade reads "/d/f/" as "/d/f". A path that leads nowhere is left to
// the call, which says so itself.
void RequireDirectoryIfSpelledAsOne(FileSystem& fileSystem, const std::string& path) {
  if (!SpelledAsDirectory(path)) {
    return;
  }
  FsEntry entry;
  try {
    entry =
        fileSystem.GetEntry(Path(path), FileSystem::GetFlags::kFollowLinks | FileSystem::GetFlags::kSkipMetadata);
  } catch (const InvalidPathException&) {
    return;
  }
  if (entry.type != FsEntry::Type::Dir) {
    ORVIK_THROW(NotDirException("This is not a directory."), Path(path));
  }
}

// The type of what the path leads to, links followed as the system's own
// tests (os.path.isfile, os.path.isdir) follow them; None where it leads
// nowhere. The empty path leads nowhere.
FsEntry::Type TypeWhereItLeads(FileSystem& fileSystem, const std::string& path) {
  if (path.empty()) {
    return FsEntry::Type::None;
  }
  try {
    return fileSystem.GetEntry(Path(path), FileSystem::GetFlags::kFollowLinks | FileSystem::GetFlags::kSkipMetadata)
        .type;
  } catch (const FileSystemException&) {
    return FsEntry::Type::None;
  }
}

const Logger& WrapperLogger() {
  static const Logger logger("PythonFileSystem");
  return logger;
}

}  // namespace

PythonFileSystemWrapper::PythonFileSystemWrapper(FileSystem* fileSystem)
    : fileSystem_(fileSystem), guard_(kDetached) {
  if (fileSystem == nullptr) {
    throw std::runtime_error("FileSystem pointer cannot be null");
  }
}

PythonFileSystemWrapper::~PythonFileSystemWrapper() { Detach(); }

PythonFileSystemWrapper::HandleCall::HandleCall(PythonFileSystemWrapper* wrapper, uint64_t id, const OpenFile& file,
                                                std::stop_token closing)
    : wrapper_(wrapper), id_(id), file_(file), closing_(std::move(closing)) {}

PythonFileSystemWrapper::HandleCall::HandleCall(HandleCall&& other) noexcept
    : wrapper_(std::exchange(other.wrapper_, nullptr)),
      id_(other.id_),
      file_(std::move(other.file_)),
      closing_(std::move(other.closing_)) {}

PythonFileSystemWrapper::HandleCall::~HandleCall() {
  if (wrapper_ != nullptr) {
    wrapper_->EndCall(id_);
  }
}

void PythonFileSystemWrapper::Detach() {
  // First the calls running on the pool, withdrawn, so that the undo of
  // those given up still reaches the facade; new ones are refused from now
  // on. A blocking lock would otherwise keep the detach, and the unlink or
  // stop behind it, waiting for as long as it polls.
  threads_.Drain();
  if (guard_.Detach()) {
    // No call runs any more, so none can open or close a handle meanwhile.
    std::vector<FileHandle> open;
    {
      ThreadMutexLock lock(mutex_);
      // The issued ones by id, then those whose callers had no id yet.
      for (const auto& [id, issued] : std::exchange(handles_, {})) {
        open.push_back(issued.file.handle);
      }
      for (const auto& [key, file] : std::exchange(held_, {})) {
        open.push_back(file.handle);
      }
    }
    for (const FileHandle& handle : open) {
      try {
        fileSystem_->Close(handle);
      } catch (...) {
        // The facade goes next: a handle it cannot close has nothing left to hold.
      }
    }
  }
  // What was posted since meets a detached wrapper.
  threads_.Stop();
}

template <class Result>
Result PythonFileSystemWrapper::Await(typename Internal::BackgroundCall<Result>::Work work,
                                      typename Internal::BackgroundCall<Result>::Undo undo,
                                      const Interruption& interruption) {
  const auto call = Internal::BackgroundCall<Result>::Start(threads_, std::move(work), std::move(undo));
  if (call == nullptr) {
    // The pool refuses calls only once the detach has begun.
    throw std::runtime_error(kDetached);
  }
  for (;;) {
    const bool answered = call->WaitFor(kInterruptionSlice);
    // Asked even once the answer is there: a signal that came during the
    // call means the caller will not use what it got.
    if (interruption) {
      try {
        interruption();
      } catch (...) {
        call->GiveUp();
        throw;
      }
    }
    if (answered) {
      // A call that ended as the detach began reports what it did: a sync
      // that ran is done, an open that got its handle has it (issued in the
      // work, the detach closes it with the others). Only a failure after
      // the withdrawal reached it may be the withdrawal's doing, and is the
      // detach's.
      return call->Take(std::make_exception_ptr(std::runtime_error(kDetached)));
    }
  }
}

void PythonFileSystemWrapper::UnlockGivenUp(const FileHandle& handle, uint64_t offset, uint64_t length) {
  try {
    const auto use = guard_.Enter();
    fileSystem_->UnlockByteRange(UnlockFileParams{handle, UnlockFileParams::Range{offset, length}});
  } catch (...) {
    // Left to the handle's close, which clears every lock the handle holds.
  }
}

void PythonFileSystemWrapper::CloseGivenUp(uint64_t key) {
  try {
    const auto use = guard_.Enter();
    std::optional<OpenFile> file;
    {
      ThreadMutexLock lock(mutex_);
      if (auto node = held_.extract(key)) {
        file = std::move(node.mapped());
      }
    }
    if (file) {
      fileSystem_->Close(file->handle);
    }
  } catch (...) {
    // Left to the facade's end, which ends every handle it gave out.
  }
}

PythonFileSystemWrapper::HandleCall PythonFileSystemWrapper::Resolve(uint64_t handleId) {
  guard_.ThrowIfDetached();
  ThreadMutexLock lock(mutex_);
  const auto found = handles_.find(handleId);
  // A handle whose close has begun is closed for every later call, as a
  // descriptor is once close() is called on it.
  if (found == handles_.end() || found->second.closing) {
    throw BadHandleError("Invalid file handle ID: " + std::to_string(handleId));
  }
  ++found->second.calls;
  return HandleCall(this, handleId, found->second.file, found->second.closed.get_token());
}

void PythonFileSystemWrapper::EndCall(uint64_t handleId) {
  ThreadMutexLock lock(mutex_);
  const auto found = handles_.find(handleId);
  // The detach may have taken the table meanwhile.
  if (found != handles_.end() && --found->second.calls == 0) {
    callEnded_.notify_all();
  }
}

PythonFileSystemWrapper::OpenFile PythonFileSystemWrapper::BeginClose(uint64_t handleId) {
  guard_.ThrowIfDetached();
  OpenFile file;
  std::stop_source closed;
  {
    ThreadMutexLock lock(mutex_);
    const auto found = handles_.find(handleId);
    if (found == handles_.end() || found->second.closing) {
      throw BadHandleError("Invalid file handle ID: " + std::to_string(handleId));
    }
    found->second.closing = true;
    file = found->second.file;
    closed = found->second.closed;
  }
  // Outside the lock: the stop callbacks of the blocking locks under way
  // on the handle run here.
  closed.request_stop();
  return file;
}

PythonFileSystemWrapper::OpenFile PythonFileSystemWrapper::AwaitCallsThenForget(uint64_t handleId, OpenFile file) {
  ThreadMutexLock lock(mutex_);
  // Only this close and the detach, which waits for it, take the entry out.
  const auto found = handles_.find(handleId);
  if (found == handles_.end()) {
    return file;
  }
  if (found->second.calls > 0) {
    ORVIK_LOG_DEBUG(WrapperLogger(), "The close of handle " << handleId << " waits for " << found->second.calls
                                                            << " calls on it under way");
  }
  // What they change, the close's flush and barrier carry.
  callEnded_.wait(lock.Native(), [&found]() NO_THREAD_SAFETY_ANALYSIS { return found->second.calls == 0; });
  file = std::move(found->second.file);
  handles_.erase(found);
  return file;
}

void PythonFileSystemWrapper::NoteLocked(uint64_t handleId) {
  ThreadMutexLock lock(mutex_);
  if (const auto found = handles_.find(handleId); found != handles_.end()) {
    found->second.file.locked = true;
  }
}

void PythonFileSystemWrapper::NoteChanged(uint64_t handleId) {
  ThreadMutexLock lock(mutex_);
  if (const auto found = handles_.find(handleId); found != handles_.end()) {
    found->second.file.changed = true;
  }
}

uint64_t PythonFileSystemWrapper::Hold(const OpenFile& file) {
  ThreadMutexLock lock(mutex_);
  const uint64_t key = nextHeldKey_++;
  held_.emplace(key, file);
  return key;
}

uint64_t PythonFileSystemWrapper::Issue(uint64_t key) {
  ThreadMutexLock lock(mutex_);
  const uint64_t id = nextHandleId_++;
  if (auto node = held_.extract(key)) {
    handles_.emplace(id, Issued{.file = std::move(node.mapped())});
  }
  return id;
}

void PythonFileSystemWrapper::RequireWritable(const OpenFile& file) {
  if (!file.writable) {
    throw std::system_error(EBADF, std::generic_category(), "File not open for writing");
  }
}

void PythonFileSystemWrapper::RequireReadable(const OpenFile& file) {
  if (!file.readable) {
    throw std::system_error(EBADF, std::generic_category(), "File not open for reading");
  }
}

// ---- By path -------------------------------------------------------------------------------------

std::vector<FsEntry> PythonFileSystemWrapper::ReadDir(const std::string& path) {
  const auto use = guard_.Enter();
  return OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    std::vector<FsEntry> entries =
        RefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] { return fileSystem_->ReadDir(Path(path)); });
    // The facade lists a file as empty, and a link too; a program listing
    // it asked for a directory, the one a link leads to among them. A
    // directory another node deletes meanwhile is gone, not a file.
    if (entries.empty() && !fileSystem_->DirExists(Path(path))) {
      switch (TypeWhereItLeads(*fileSystem_, path)) {
        case FsEntry::Type::Dir:
          return fileSystem_->ReadDir(WhereLinksLead(path));
        case FsEntry::Type::None:
          ORVIK_THROW(InvalidPathException("The path is invalid."), Path(path));
        default:
          ORVIK_THROW(NotDirException("This is not a directory."), Path(path));
      }
    }
    return entries;
  });
}

void PythonFileSystemWrapper::CreateDir(const std::string& path) {
  const auto use = guard_.Enter();
  OnPaths(path, nullptr, [&] {
    // The root always exists; the facade, finding no name to create, calls it an invalid path.
    if (Path(path).relative_path().empty() && Path(path).has_root_directory()) {
      ORVIK_THROW(DirExistsException("There is a directory already present."), Path(path));
    }
    // The program gets no handle of the new directory: it is given up here.
    NameRefusedAsTheSystemDoes(*fileSystem_, Path(path),
                               [&] { fileSystem_->Close(fileSystem_->CreateDir(Path(path))); });
  });
}

void PythonFileSystemWrapper::DeleteDir(const std::string& path, bool recursive) {
  const auto use = guard_.Enter();
  OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    // The walk below would empty the whole kelsum before the root's own
    // delete failed.
    if (FsUtils::NormalizePath(Path(path)).empty()) {
      throw std::system_error(EBUSY, std::generic_category(), "The root directory cannot be deleted");
    }
    RefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] {
      if (recursive) {
        static_cast<void>(fileSystem_->DeleteTree(Path(path)));
      } else {
        static_cast<void>(fileSystem_->DeleteDir(Path(path)));
      }
    });
  });
}

bool PythonFileSystemWrapper::DirExists(const std::string& path) {
  const auto use = guard_.Enter();
  return TypeWhereItLeads(*fileSystem_, path) == FsEntry::Type::Dir;
}

void PythonFileSystemWrapper::CreateSymlink(const std::string& targetPath, const std::string& linkPath) {
  const auto use = guard_.Enter();
  // Named as the system names a link's failure: its target, then the link.
  OnPaths(targetPath, &linkPath, [&] {
    RequireSomePath(targetPath);
    RequireSomePath(linkPath);
    NameRefusedAsTheSystemDoes(*fileSystem_, Path(linkPath), [&] {
      fileSystem_->Close(fileSystem_->CreateLink(Path(linkPath), Path(targetPath)));
    });
  });
}

std::string PythonFileSystemWrapper::ReadSymlink(const std::string& linkPath) {
  const auto use = guard_.Enter();
  return OnPaths(linkPath, nullptr, [&] {
    RequireSomePath(linkPath);
    RequireDirectoryIfSpelledAsOne(*fileSystem_, linkPath);
    std::exception_ptr missing;
    try {
      return fileSystem_->ReadLink(Path(linkPath)).string();
    } catch (const InvalidPathException&) {
      missing = std::current_exception();
    }
    // An entry that is there but no link is refused as the system refuses
    // it; the facade finds no link and names the entry by its internal id,
    // which tells a program nothing.
    FsEntry entry;
    try {
      entry = fileSystem_->GetEntry(Path(linkPath), FileSystem::GetFlags::kSkipMetadata);
    } catch (const InvalidPathException&) {
      entry.type = FsEntry::Type::None;
    }
    if (entry.type == FsEntry::Type::None) {
      if (RunsThroughFile(*fileSystem_, Path(linkPath))) {
        ORVIK_THROW(NotDirException("This is not a directory."), Path(linkPath));
      }
      ORVIK_THROW(InvalidPathException(), Path(linkPath));
    }
    if (entry.type != FsEntry::Type::Link) {
      throw std::system_error(EINVAL, std::generic_category(), "This is not a symbolic link");
    }
    std::rethrow_exception(missing);
  });
}

void PythonFileSystemWrapper::Delete(const std::string& path) {
  const auto use = guard_.Enter();
  OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    RequireDirectoryIfSpelledAsOne(*fileSystem_, path);
    RefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] { static_cast<void>(fileSystem_->Delete(Path(path))); });
  });
}

void PythonFileSystemWrapper::Move(const std::string& sourcePath, const std::string& destinationPath) {
  const auto use = guard_.Enter();
  OnPaths(sourcePath, &destinationPath, [&] {
    RequireSomePath(sourcePath);
    RequireSomePath(destinationPath);
    RequireDirectoryIfSpelledAsOne(*fileSystem_, sourcePath);
    RefusedAsTheSystemDoes(*fileSystem_, Path(sourcePath), [&] {
      std::exception_ptr missing;
      try {
        static_cast<void>(fileSystem_->Move(Path(sourcePath), Path(destinationPath), false));
        return;
      } catch (const InvalidPathException&) {
        missing = std::current_exception();
      }
      if (IsMoveIntoItself(*fileSystem_, Path(sourcePath), Path(destinationPath))) {
        throw std::system_error(EINVAL, std::generic_category(), "A directory cannot be moved into itself");
      }
      if (fileSystem_->FileExists(Path(sourcePath)) || fileSystem_->DirExists(Path(sourcePath))) {
        // The entry takes the destination's last name however the path
        // ends: "/d/a:b/" renames it "a:b" as "/d/a:b" does.
        const Path named = FsUtils::NormalizePath(Path(destinationPath));
        NameRefusedAsTheSystemDoes(*fileSystem_, named.empty() ? Path(destinationPath) : Path("/") / named,
                                   [&] { std::rethrow_exception(missing); });
      }
      std::rethrow_exception(missing);
    });
  });
}

bool PythonFileSystemWrapper::FileExists(const std::string& path) {
  const auto use = guard_.Enter();
  // "/d/f/" names a directory, which a file is not.
  return !SpelledAsDirectory(path) && TypeWhereItLeads(*fileSystem_, path) == FsEntry::Type::File;
}

FsEntry PythonFileSystemWrapper::GetEntry(const std::string& path) {
  const auto use = guard_.Enter();
  return OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    RequireDirectoryIfSpelledAsOne(*fileSystem_, path);
    return RefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] { return fileSystem_->GetEntry(Path(path), 0); });
  });
}

FsSize PythonFileSystemWrapper::GetSize() {
  const auto use = guard_.Enter();
  return fileSystem_->GetSize();
}

FsStats PythonFileSystemWrapper::GetStatistics() {
  const auto use = guard_.Enter();
  return fileSystem_->GetStatistics();
}

void PythonFileSystemWrapper::SyncAll(const Interruption& interruption) {
  Await<std::monostate>(
      [this](const std::stop_token& withdrawal) {
        const auto use = guard_.Enter();
        fileSystem_->SyncAll(withdrawal);
        return std::monostate{};
      },
      {}, interruption);
}

void PythonFileSystemWrapper::SetEndOfFile(const std::string& path, uint64_t size) {
  const auto use = guard_.Enter();
  OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    RequireDirectoryIfSpelledAsOne(*fileSystem_, path);
    RefusedAsTheSystemDoes(*fileSystem_, Path(path),
                           [&] { TooBigAsTheSystemSays([&] { fileSystem_->SetEndOfFile(Path(path), size); }); });
  });
}

std::string PythonFileSystemWrapper::GetId() {
  const auto use = guard_.Enter();
  return boost::uuids::to_string(fileSystem_->GetParams().kelsumId);
}

std::string PythonFileSystemWrapper::GetName() {
  const auto use = guard_.Enter();
  return fileSystem_->GetParams().name;
}

// ---- By handle -----------------------------------------------------------------------------------

uint64_t PythonFileSystemWrapper::Open(const std::string& path, const std::string& mode, const std::string& lockType,
                                       const Interruption& interruption) {
  const LockType lock = ParseOpenLock(lockType);
  const OpenMode parsed = ParseMode(mode);
  const auto open = [this, path, parsed, lock](const std::stop_token& withdrawal) {
    const auto use = guard_.Enter();
    const FileHandle handle = OnPaths(path, nullptr, [&] {
      RequireSomePath(path);
      RequireDirectoryIfSpelledAsOne(*fileSystem_, path);
      return RefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] {
        RequireDirectoriesBeforeDotDot(*fileSystem_, Path(path));
        const auto target = [&] {
          return OpenTarget(path, parsed.access,
                            FileSystem::LockingOptions{static_cast<uint8_t>(lock), "", true, withdrawal},
                            parsed.create);
        };
        return parsed.create ? NameRefusedAsTheSystemDoes(*fileSystem_, Path(path), target) : target();
      });
    });
    if (parsed.truncate) {
      try {
        // An open given up or withdrawn is no open: its file is not emptied
        // for nobody, and the handle goes again.
        if (withdrawal.stop_requested()) {
          throw std::runtime_error(kDetached);
        }
        fileSystem_->SetEndOfFileById(ContextOf(handle), 0);
      } catch (...) {
        try {
          fileSystem_->Close(handle);
        } catch (...) {
          // The truncation's failure is the one to report.
        }
        throw;
      }
    }
    // Held inside the use: a detach that begins now closes it with the
    // others.
    return Hold(OpenFile{handle, path, parsed.append, (parsed.access & DesiredAccess::kWrite) != 0, parsed.readable,
                         lock != LockType::Nil});
  };
  // Only a lock, or a file made under its directory's lock, waits at the
  // hub; any other open answers from what the node holds, and spares the
  // hand-offs.
  if (lock == LockType::Nil && !parsed.create) {
    return Issue(open(std::stop_token()));
  }
  return Issue(Await<uint64_t>(
      open, [this](const uint64_t& key) { CloseGivenUp(key); }, interruption));
}

FileSystem::Path PythonFileSystemWrapper::WhereLinksLead(const std::string& path) {
  Path current(path);
  for (int links = 0;; ++links) {
    if (fileSystem_->GetEntry(current, FileSystem::GetFlags::kSkipMetadata).type != FsEntry::Type::Link) {
      return current;
    }
    if (links == kMaxLinks) {
      ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."));
    }
    // A target is read from the root, as every path walk reads it.
    current = fileSystem_->ReadLink(current);
  }
}

FileHandle PythonFileSystemWrapper::OpenTarget(const std::string& path, DesiredAccess::Type access,
                                               const FileSystem::LockingOptions& locking, bool create) {
  // The file-system actor opens whatever entry the path names, as a mount
  // needs; a program opening a path means the file it leads to.
  Path current(path);
  for (int links = 0;; ++links) {
    // Only the path given is created when missing: a link that leads
    // nowhere is an error, never a new file at its target.
    const FileHandle handle = fileSystem_->Open(current, access, locking, create && links == 0);
    if (handle.type != FsEntry::Type::Link && handle.type != FsEntry::Type::Dir) {
      return handle;
    }
    try {
      fileSystem_->Close(handle);
    } catch (...) {
      // Neither a link nor a directory holds a lock or data to keep.
    }
    if (handle.type == FsEntry::Type::Dir) {
      ORVIK_THROW(IsDirException("This is a directory."));
    }
    if (links == kMaxLinks) {
      ORVIK_THROW(SymlinkTooDeepException("Too many levels of symbolic links."));
    }
    // A target is read from the root, as every path walk reads it.
    current = fileSystem_->ReadLink(current);
  }
}

uint64_t PythonFileSystemWrapper::Create(const std::string& path) {
  const auto use = guard_.Enter();
  const FileHandle handle = OnPaths(path, nullptr, [&] {
    RequireSomePath(path);
    return NameRefusedAsTheSystemDoes(*fileSystem_, Path(path), [&] {
      return fileSystem_->Create(Path(path), FileSystem::LockingOptions{0, "", false});
    });
  });
  return Issue(Hold(OpenFile{handle, path, false, true, true}));
}

void PythonFileSystemWrapper::Close(uint64_t handleId, const Interruption& interruption) {
  const OpenFile file = BeginClose(handleId);
  // A flush that fails (its lock lost, a full disk) still closes the file:
  // the handle is gone for the program, and kept open it would hold its
  // locks until the daemon stops. A close given up (Ctrl-C) is no stop:
  // the flush takes nothing to give up, and the detach waits for it.
  const auto close = [this, handleId, opened = file](const std::stop_token& givenUp) {
    const auto use = guard_.Enter();
    // As the calls under way left it: a write among them changed the file.
    const OpenFile file = AwaitCallsThenForget(handleId, opened);
    // A flush of a file another daemon deleted meanwhile keeps nothing:
    // what the handle wrote went with the file, as a stale handle's
    // writes go. The flush under a lock says so itself, having looked
    // before it dropped the file's records of this node (after that,
    // with the hub out of reach, any file would look deleted).
    // A handle that changed its file asks first whether the file is still
    // there: where it is gone, what the handle changed went with it,
    // whatever the flush (which may find nothing left to send) says. Asked
    // before the flush, which may drop the file's records.
    // The first failure is the one told: the flush's, then the close's.
    std::exception_ptr failure;
    bool stale = file.changed && IsGone(*fileSystem_, file.handle);
    const auto note = [&](const std::exception_ptr& thrown) {
      if (failure || stale) {
        return;
      }
      try {
        std::rethrow_exception(thrown);
      } catch (const InvalidKeyException&) {
        stale = true;
      } catch (const InvalidPathException&) {
        stale = true;
      } catch (const std::exception& e) {
        failure = thrown;
        // Nobody waits for the answer of a close given up: the log tells.
        if (givenUp.stop_requested()) {
          ORVIK_LOG_WARNING(WrapperLogger(), "The close of " << file.path << " given up by its caller failed: "
                                                             << GetExceptionText(e));
        }
      } catch (...) {
        failure = thrown;
      }
    };
    // Only a handle opened to write has changes of its own to flush: a
    // read-only kelsum refuses every flush. The close itself is the barrier
    // of the handle's locks, whatever its mode: what was changed under them
    // (beside the handle too) is at the hub once it returns.
    if (file.writable) {
      try {
        fileSystem_->Flush(file.handle);
      } catch (...) {
        note(std::current_exception());
      }
    }
    try {
      fileSystem_->Close(file.handle);
    } catch (...) {
      note(std::current_exception());
    }
    if (stale) {
      OnPaths(file.path, nullptr, [] { ThrowStale(); });
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::monostate{};
  };
  // A handle that neither wrote nor locked has nothing to hand on: its
  // close does not wait at the hub, and spares the hand-offs.
  if (!file.writable && !file.locked) {
    static_cast<void>(close(std::stop_token()));
    return;
  }
  Await<std::monostate>(close, {}, interruption);
}

PythonFileSystemWrapper::ReadPlan PythonFileSystemWrapper::PlanRead(uint64_t handleId, int64_t size,
                                                                    uint64_t offset) {
  HandleCall call = Resolve(handleId);
  RequireReadable(call.File());
  const auto use = guard_.Enter();
  const FileContext context = ContextOf(call.File().handle);
  const std::string path = call.File().path;
  ReadPlan plan{context, offset, 0, path, std::move(call)};
  if (size == 0) {
    return plan;
  }
  if (size > 0 && static_cast<uint64_t>(size) <= kUnclippedReadLimit) {
    // A read of a bounded size needs no look-up of the file's size first:
    // the read itself stops at the end of the file, and the buffer shrinks
    // to what it got.
    plan.count = static_cast<uint64_t>(size);
    return plan;
  }
  const uint64_t fileSize = OnPaths(plan.path, nullptr, [&] {
    return StaleAsTheSystemSays([&] { return fileSystem_->GetEntryById(plan.context).size; });
  });
  if (offset >= fileSize || size == 0) {
    return plan;
  }
  plan.count = size < 0 ? fileSize - offset : std::min(static_cast<uint64_t>(size), fileSize - offset);
  return plan;
}

size_t PythonFileSystemWrapper::ReadInto(const ReadPlan& plan, char* buffer) {
  const auto use = guard_.Enter();
  BasicMutableBuffer view(buffer, plan.count);
  return OnPaths(plan.path, nullptr, [&] {
    return StaleAsTheSystemSays([&] {
      try {
        return fileSystem_->Read(plan.context, &view, plan.offset);
      } catch (const CryptoException&) {
        // The block pipeline has read the block again from object storage,
        // past the data cache, before it gave up: what is stored there is
        // damaged. A program meets it as a read error of the file, as a
        // disk's bad sector reads, not as a fault of the cipher.
        throw std::system_error(EIO, std::generic_category(),
                                "The stored data of this file failed its integrity check");
      }
    });
  });
}

uint64_t PythonFileSystemWrapper::Write(uint64_t handleId, MemRange data, uint64_t offset) {
  const HandleCall call = Resolve(handleId);
  const OpenFile& file = call.File();
  RequireWritable(file);
  const auto use = guard_.Enter();
  const FileContext context = ContextOf(file.handle);
  // A write on its way to the stores, which its handle's close waits for.
  ORVIK_DEBUG_POINT("PythonFileSystem.Write.UnderWay");
  OnPaths(file.path, nullptr, [&] {
    StaleAsTheSystemSays([&] {
      TooBigAsTheSystemSays([&] {
        if (file.append) {
          static_cast<void>(fileSystem_->Append(context, data));
        } else {
          fileSystem_->Write(context, data, offset);
        }
      });
    });
  });
  NoteChanged(handleId);
  return data.Size();
}

void PythonFileSystemWrapper::SetEndOfFileByHandle(uint64_t handleId, uint64_t size) {
  const HandleCall call = Resolve(handleId);
  const OpenFile& file = call.File();
  RequireWritable(file);
  const auto use = guard_.Enter();
  OnPaths(file.path, nullptr, [&] {
    StaleAsTheSystemSays(
        [&] { TooBigAsTheSystemSays([&] { fileSystem_->SetEndOfFileById(ContextOf(file.handle), size); }); });
  });
  NoteChanged(handleId);
}

bool PythonFileSystemWrapper::LockByteRange(uint64_t handleId, uint64_t offset, uint64_t length,
                                            const std::string& lockType, bool blocking,
                                            const Interruption& interruption) {
  // Counted as a call on the handle until the work ends, wherever its
  // caller has gone meanwhile.
  const auto call = std::make_shared<const HandleCall>(Resolve(handleId));
  const LockType type = ParseRangeLock(lockType);
  const WaitType wait = blocking ? WaitType::Blocking : WaitType::NonBlocking;
  const FileHandle handle = call->File().handle;
  return Await<bool>(
      [this, call, handleId, offset, length, wait, type](const std::stop_token& withdrawal) {
        const auto use = guard_.Enter();
        // A blocking lock stops waiting when its caller gives up or the
        // detach begins, and when its handle's close begins, which waits
        // for it.
        std::stop_source cut;
        const std::stop_callback onWithdrawal(withdrawal, [&cut] { cut.request_stop(); });
        const std::stop_callback onClose(call->Closing(), [&cut] { cut.request_stop(); });
        const OpenFile& file = call->File();
        const bool granted = OnPaths(file.path, nullptr, [&] {
          return StaleAsTheSystemSays([&] {
            return fileSystem_->LockByteRange(
                LockFileParams{file.handle, offset, length, wait, type, cut.get_token()});
          });
        });
        if (granted) {
          NoteLocked(handleId);
          return true;
        }
        // A lock withdrawn answers "not granted" without having been refused.
        if (withdrawal.stop_requested()) {
          throw std::runtime_error(kDetached);
        }
        if (call->Closing().stop_requested()) {
          throw BadHandleError("Invalid file handle ID: " + std::to_string(handleId));
        }
        return false;
      },
      [this, handle, offset, length](bool& granted) {
        if (granted) {
          UnlockGivenUp(handle, offset, length);
        }
      },
      interruption);
}

void PythonFileSystemWrapper::UnlockByteRange(uint64_t handleId, uint64_t offset, uint64_t length) {
  const HandleCall call = Resolve(handleId);
  const OpenFile& file = call.File();
  const auto use = guard_.Enter();
  OnPaths(file.path, nullptr, [&] {
    StaleAsTheSystemSays([&] {
      fileSystem_->UnlockByteRange(UnlockFileParams{file.handle, UnlockFileParams::Range{offset, length}});
    });
  });
}

void PythonFileSystemWrapper::UnlockAllByteRanges(uint64_t handleId) {
  const HandleCall call = Resolve(handleId);
  const OpenFile& file = call.File();
  const auto use = guard_.Enter();
  OnPaths(file.path, nullptr, [&] {
    StaleAsTheSystemSays([&] { fileSystem_->UnlockByteRange(UnlockFileParams{file.handle, std::nullopt}); });
  });
}

}  // namespace PythonModule
