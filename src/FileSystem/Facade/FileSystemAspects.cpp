#include "FileSystem/Facade/FileSystemAspects.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>

#include "Actors/ActorCall.h"
#include "Audit/Utils/Access.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Unicode/UnicodeNormalizer.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Facade/OpTimeoutManager.h"
#include "FileSystem/Interface/FileHandleText.h"
#include "FileSystem/Interface/ResolvedPaths.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "Metadata/DirReaderCommon.h"
#include "Platform/Unix/FsPlatformHelperBase.h"

namespace {

constexpr uint64_t kGateDraining = uint64_t{1} << 63;

// Shared by every facade of the process: the first traced operation is 1.
std::atomic<uint64_t> g_lastTraceOpId{0};

// The two event names of one operation, computed once from its signature.
struct TraceNames {
  explicit TraceNames(const char* signature)
      : name(StripQualifier(ExtractFunctionName(signature))), exit(name + " exited") {}
  const std::string name;
  const std::string exit;
};

// The entry and exit events of one traced operation. The exit event is
// armed only when the entry event was recorded, and goes when the operation
// leaves the facade, by a return or an exception.
class OpTrace {
 public:
  OpTrace(EventTracer* tracer, const TraceNames& names) noexcept
      : tracer_(tracer != nullptr && tracer->IsTracing() ? tracer : nullptr), names_(names) {}
  ~OpTrace() {
    if (armed_) {
      tracer_->Trace(id_, names_.exit, static_cast<uint64_t>(GetElapsedUs(start_)));
    }
  }
  OpTrace(const OpTrace&) = delete;
  OpTrace& operator=(const OpTrace&) = delete;

  /// Whether the entry event is to be recorded; only then are its values
  /// built.
  bool Tracing() const noexcept { return tracer_ != nullptr; }

  template <typename... Args>
  void Enter(const Args&... args) {
    id_ = g_lastTraceOpId.fetch_add(1, std::memory_order_relaxed) + 1;
    tracer_->Trace(id_, names_.name, args...);
    start_ = SteadyClockNow();
    armed_ = true;
  }

 private:
  EventTracer* const tracer_;
  const TraceNames& names_;
  uint64_t id_ = 0;
  int64_t start_ = 0;
  bool armed_ = false;
};

// A file context as a trace element's tuple: file identifier, snapshot.
Tuple ContextTuple(const FileContext& context) {
  return BuildTuple({TupleElement(context.fileId), TupleElement(context.snapshotId)});
}

// A handle as a trace element's tuple: file identifier, snapshot, number.
Tuple HandleTuple(const FileHandle& handle) {
  return BuildTuple({TupleElement(handle.fileId), TupleElement(handle.snapshotId), TupleElement(handle.handle)});
}

// The entry a context names, as the actor takes it: its link in the
// formats that give links ids of their own, else the file itself.
FileId EntryOf(const FileContext& context) {
  return context.linkId.IsNil() ? context.fileId : FileId(context.linkId);
}
FileId EntryOf(const FileHandle& handle) { return handle.linkId.IsNil() ? handle.fileId : FileId(handle.linkId); }

std::string IdsText(const std::vector<FileId>& ids) {
  std::ostringstream text;
  text << ids;
  return text.str();
}

}  // namespace

// The profiler sample of the enclosing operation, keyed by its qualified
// name, and its trace events with the values given (built only while the
// tracer records).
#define FACADE_PROFILE() ORVIK_PROFILE_FUNCTION()
#define FACADE_TRACE(...)                                           \
  static const TraceNames facade_trace_names_(__PRETTY_FUNCTION__); \
  OpTrace facade_trace_(tracer_, facade_trace_names_);              \
  if (facade_trace_.Tracing()) {                                    \
    facade_trace_.Enter(__VA_ARGS__);                               \
  }

// The envelope every public call enters first: counted in for the
// destructor (CallGate, below), profiled, traced with the values given, and
// refused once input and output have stopped. The external-file calls are
// neither profiled nor traced.
#define FACADE_ENTER(...)       \
  CallGate facade_gate_(*this); \
  FACADE_PROFILE();             \
  FACADE_TRACE(__VA_ARGS__);    \
  CheckStateValid()
#define FACADE_ENTER_UNTRACED() \
  CallGate facade_gate_(*this); \
  CheckStateValid()

// Counts one call inside the facade for the destructor, which waits until
// none is left. The destructor's waiting is marked in the gate's top bit;
// once it is set a leaving call takes the gate's mutex before it counts
// itself out, so the destructor cannot see the count reach zero and go on
// while that call still touches the mutex.
class FileSystemAspects::CallGate {
 public:
  explicit CallGate(FileSystemAspects& facade) noexcept : facade_(facade) {
    facade_.gate_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~CallGate() {
    uint64_t state = facade_.gate_.load(std::memory_order_acquire);
    while ((state & kGateDraining) == 0) {
      if (facade_.gate_.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel)) {
        return;
      }
    }
    ThreadMutexLock lock(facade_.gateMutex_);
    if (facade_.gate_.fetch_sub(1, std::memory_order_acq_rel) == (kGateDraining | 1)) {
      facade_.gateDrained_.notify_all();
    }
  }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

 private:
  FileSystemAspects& facade_;
};

// Counts one operation that runs through Execute in its group and in the
// totals: outstanding while it runs, then succeeded (with its latency in the
// time sums) or failed; its latency goes into the bands either way. Its end
// also ends the operation's watch, if any, with the same reading of the
// clock.
class FileSystemAspects::CounterScope {
 public:
  CounterScope(FileSystemAspects& facade, OpCode code, std::optional<OpTimeoutManager::OpContext>& watched)
      : facade_(facade),
        code_(code),
        watched_(watched),
        start_(watched ? watched->Start() : facade.timeoutManager_->Now()),
        exceptions_(std::uncaught_exceptions()) {
    SpinLockGuard lock(facade_.performanceLock_);
    ++facade_.performance_->all.outstanding;
    ++Group(*facade_.performance_).outstanding;
  }
  ~CounterScope() {
    const bool success = std::uncaught_exceptions() == exceptions_;
    const int64_t end = facade_.timeoutManager_->Now();
    Count(success, static_cast<uint64_t>(std::max<int64_t>((end - start_) / 1000, 0)));
    // After the counters' lock: an overdue operation's report counts itself.
    if (watched_) {
      watched_->EndAt(end);
    }
  }
  CounterScope(const CounterScope&) = delete;
  CounterScope& operator=(const CounterScope&) = delete;

 private:
  void Count(bool success, uint64_t elapsedUs) noexcept {
    const unsigned long bandMs = elapsedUs / 1000;
    SpinLockGuard lock(facade_.performanceLock_);
    FileSystemPerformance& record = *facade_.performance_;
    for (FileSystemPerformance::Operations* group : {&record.all, &Group(record)}) {
      --group->outstanding;
      if (success) {
        ++group->count;
        group->time += elapsedUs;
      } else {
        ++group->failures;
      }
    }
    record.opsLatencies.Add(bandMs);
    if (code_ == READ) {
      record.readLatencies.Add(bandMs);
    } else if (code_ == WRITE) {
      record.writeLatencies.Add(bandMs);
    } else if (code_ == GET_INFO) {
      record.getInfoLatencies.Add(bandMs);
    }
  }

  FileSystemPerformance::Operations& Group(FileSystemPerformance& record) const noexcept {
    switch (code_) {
      case READ:
        return record.reads;
      case WRITE:
        return record.writes;
      case OPEN:
        return record.opens;
      case CREATE:
        return record.creates;
      case DELETE:
        return record.deletes;
      case GET_INFO:
        return record.getInfos;
      case MOVE:
        return record.moves;
      case LOCK:
        return record.locks;
      default:
        return record.other;
    }
  }

  FileSystemAspects& facade_;
  const OpCode code_;
  std::optional<OpTimeoutManager::OpContext>& watched_;
  const int64_t start_;
  const int exceptions_;
};

template <typename M, typename... Args>
decltype(auto) FileSystemAspects::Call(M method, Args&&... args) {
  // Inside a resumable actor's call the call is awaited there, else the
  // thread blocks; priority 0 either way, not the serving message's.
  return SyncCall(0, fileSystem_, method, std::forward<Args>(args)...);
}

const char* FileSystemAspects::OpCodeToString(int code) noexcept {
  static constexpr const char* kNames[] = {
      "FILE_EXISTS", "OPEN",       "CLOSE", "CREATE", "READ",       "WRITE", "DELETE",
      "GET_INFO",    "MOVE",       "LOCK",  "LINK",   "SET_EOF",    "DIR",   "METADATA",
      "PERMISSIONS", "ATTRIBUTES", "FLUSH", "PIN",    "PREHYDRATE", "SYNC",  "OTHER",
  };
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) {
    return "<unknown>";
  }
  return kNames[code];
}

FileSystemAspects::FileSystemAspects(const FileSystemAspectsParams& params)
    : fileSystem_(params.fileSystem),
      auditor_(params.auditor),
      time_(OrRealTime(params.time)),
      forceNfdPaths_(params.forceNfdPaths),
      formatVersion_(params.formatVersion),
      tracer_(&EventTracerManager::Instance().GetTracer("fs")),
      performance_(std::make_unique<FileSystemPerformance>()),
      auditClock_("AuditTimeProvider", params.clockFactory) {
  administrator_.store(params.isAdmin);
  const MountOptions options = Call(&FileSystemControl::GetMountOptions);
  timeoutManager_ = std::make_shared<OpTimeoutManager>(static_cast<int64_t>(options.ioTimeoutMs), time_);
  if (timeoutManager_->TimeoutMs() > 0) {
    timeoutManager_->Start();
  }
  normalizer_ = std::make_unique<const UnicodeNormalizer>();
}

namespace {

FileSystemAspectsParams ParamsOf(ActorRef fileSystem, ActorRef auditor, const MonotonicClockFactory& clockFactory) {
  FileSystemAspectsParams params;
  params.fileSystem = std::move(fileSystem);
  params.auditor = std::move(auditor);
  params.clockFactory = clockFactory;
  return params;
}

}  // namespace

FileSystemAspects::FileSystemAspects(ActorRef fileSystem, ActorRef auditor,
                                     const MonotonicClockFactory& clockFactory)
    : FileSystemAspects(ParamsOf(std::move(fileSystem), std::move(auditor), clockFactory)) {}

FileSystemAspects::~FileSystemAspects() {
  // Stopped before anything goes: a call that enters now fails its state
  // check, and one inside is waited for.
  ioStopped_.exchange(true);
  ThreadMutexLock lock(gateMutex_);
  gate_.fetch_or(kGateDraining, std::memory_order_acq_rel);
  while ((gate_.load(std::memory_order_acquire) & ~kGateDraining) != 0) {
    gateDrained_.wait(lock.Native());
  }
}

template <typename Body>
auto FileSystemAspects::Execute(Body&& body, OpCode code) {
  const OpCode opCode = code;
  // On the stack: watching an operation allocates nothing.
  std::optional<OpTimeoutManager::OpContext> watched;
  timeoutManager_->StartOperation(
      [this, &opCode](uint64_t opId, std::chrono::milliseconds elapsed, const char* checkPoint) {
        OnTimeout(opId, elapsed, checkPoint, opCode);
      },
      &watched);
  CounterScope counters(*this, opCode, watched);
  // A developer's hold of every operation of one kind, counted and watched,
  // until the condition is reset.
  if (DebugPointManager::IsEnabled()) [[unlikely]] {
    const std::string hold = std::string("FileSystemAspects.Hold.") + OpCodeToString(opCode);
    while (ORVIK_DEBUG_CONDITION(hold.c_str())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return ExecuteGuardedAndRethrow(std::forward<Body>(body), false);
}

void FileSystemAspects::OnTimeout(uint64_t opId, std::chrono::milliseconds elapsed, const char* checkPoint,
                                  OpCode code) {
  ORVIK_LOG_WARNING(logger_, "Operation timeout: opId=" << opId << ", opCode=" << OpCodeToString(code)
                                                        << ", checkPoint=" << checkPoint
                                                        << " elapsedMs=" << elapsed.count());
  if (std::string_view(checkPoint) == "exit") {
    SpinLockGuard lock(performanceLock_);
    ++performance_->totalTimedoutOps;
  }
}

void FileSystemAspects::CheckStateValid() const {
  if (ioStopped_.load(std::memory_order_acquire)) {
    ORVIK_THROW(InvalidStateException("FileSystemAspects IO was already stopped."));
  }
}

FileSystemAspects::Path FileSystemAspects::PreparePath(const Path& path) const {
  Path prepared;
  if (hasRootPoint_.load(std::memory_order_acquire)) {
    // Resolved in the user's view first: "/", "." and every ".." stay at or
    // below the root point.
    const Path inside = CanonicalAuditPath(path);
    SpinLockGuard lock(rootPointLock_);
    prepared = FsUtils::JoinPaths(Path(rootPoint_), inside);
  } else {
    prepared = path;
  }
  // The path's names go on as given: the actor looks each one up by its own
  // spelling first and makes new ones in the form the kelsum keeps
  // (EntryNames.h), where a normalisation of the whole text here would take
  // another client's name for this client's twin of it.
  return prepared;
}

FileSystemAspects::Path FileSystemAspects::NormalizedRootPoint() const {
  if (!hasRootPoint_.load(std::memory_order_acquire)) {
    return Path();
  }
  std::string rootPoint;
  {
    SpinLockGuard lock(rootPointLock_);
    rootPoint = rootPoint_;
  }
  return FsUtils::NormalizePath(Path(rootPoint));
}

void FileSystemAspects::SetRootPoint(const std::string& rootPoint) {
  // In the form the paths take: the entries' own paths, which every check
  // by id holds against it, come back in NFD where the paths are forced so.
  std::string prepared = forceNfdPaths_ ? normalizer_->ToNfd(rootPoint) : rootPoint;
  SpinLockGuard lock(rootPointLock_);
  rootPoint_ = std::move(prepared);
  hasRootPoint_.exchange(!rootPoint_.empty());
}

bool FileSystemAspects::IsInView(const FileId& id, uint32_t snapshotId) {
  try {
    CheckInView(id, snapshotId);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FileSystemAspects::CheckInView(const FileId& id, uint32_t snapshotId) {
  // Asked on every call, open handles included: another node may have moved
  // the entry out of the view since it was opened.
  if (!hasRootPoint_.load(std::memory_order_acquire)) {
    return;
  }
  // The actor's own error for an entry it cannot place.
  const Path path = Call(&FileSystemExtended::GetEntryPath, id, snapshotId);
  const Path root = NormalizedRootPoint();
  if (!root.empty() && !FsUtils::IsSubPath(root, FsUtils::NormalizePath(path))) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"));
  }
}

void FileSystemAspects::StopIo() { ioStopped_.exchange(true); }

void FileSystemAspects::SetAdministrator(bool administrator) {
  administrator_.exchange(administrator);
  ORVIK_LOG_DEBUG(logger_, "FileSystemAspects: Admin status updated to: " << (administrator ? "true" : "false"));
}

void FileSystemAspects::CheckAccess(AuditRestrictType type, const Path& path, const std::optional<Path>& target,
                                    bool followLast) {
  const bool administrator = administrator_.load();
  CheckAuditDirAccess(type, administrator, path, target);
  // The answer of the path's text is final where it names the directory
  // (nothing inside leads out of it: no link is made there), and where the
  // rules refuse nothing to the caller wherever the path leads.
  const bool refusesNothing =
      (administrator && (type == AuditRestrictType::Read || type == AuditRestrictType::ReadAttributes ||
                         type == AuditRestrictType::Pin)) ||
      static_cast<uint8_t>(type) > static_cast<uint8_t>(AuditRestrictType::Delete);
  if (refusesNothing || IsInsideAuditDir(path)) {
    return;
  }
  std::optional<Path> resolvedTarget;
  if (target) {
    // A link's target is followed to its end by whoever goes through it.
    resolvedTarget = ResolvedPath(*target, type == AuditRestrictType::CreateLink);
  }
  CheckAuditDirAccess(type, administrator, ResolvedPath(path, followLast), resolvedTarget);
}

FileSystemAspects::Path FileSystemAspects::ResolvedPath(const Path& path, bool followLast) {
  try {
    return Call(&FileSystemResolvedPaths::GetResolvedPath, path, followLast);
  } catch (const NotImplementedException&) {
    return path;
  }
}

void FileSystemAspects::CheckAccessById(AuditRestrictType type, const FileId& id) {
  const bool administrator = administrator_.load();
  // The rule consults the entry's place only for these; the question to the
  // actor is spared where the answer cannot change the verdict.
  const bool needsPlace =
      !(administrator && (type == AuditRestrictType::Read || type == AuditRestrictType::ReadAttributes ||
                          type == AuditRestrictType::Pin || type == AuditRestrictType::Delete)) &&
      static_cast<uint8_t>(type) <= static_cast<uint8_t>(AuditRestrictType::Delete);
  std::optional<bool> inside;
  if (needsPlace && !id.IsReservedId5()) {
    inside = IsInsideAuditDirById(id);
  }
  CheckAuditDirAccessById(inside, type, administrator, id);
}

std::optional<bool> FileSystemAspects::IsInsideAuditDirById(const FileId& id) {
  {
    ThreadMutexLock lock(placeMutex_);
    const auto known = places_.find(id);
    if (known != places_.end()) {
      return known->second;
    }
  }
  bool inside = false;
  try {
    inside = Call(&FileSystemControl::GetAccessData, id).insideAuditDir.value_or(false);
  } catch (const InvalidKeyException&) {
    // No keys for the id, or no entry of it: the entry cannot be one the
    // audit share opens, so the actor answers the operation itself, with
    // its own error. Any other failure leaves the place unknown, and the
    // operation fails with it rather than go ahead unchecked.
    return std::nullopt;
  } catch (const InvalidPathException&) {
    return std::nullopt;
  } catch (const CryptoException&) {
    return std::nullopt;
  } catch (const AuthorizationException&) {
    return std::nullopt;
  }
  ThreadMutexLock lock(placeMutex_);
  if (places_.size() >= kMaxKnownPlaces) {
    places_.clear();
  }
  places_.emplace(id, inside);
  return inside;
}

std::vector<FsEntry> FileSystemAspects::Visible(std::vector<FsEntry> entries) const {
  if (!administrator_.load()) {
    HideAuditDirEntry(&entries);
  }
  return entries;
}

void FileSystemAspects::AuditSettingChanges(std::optional<bool> fsEvents) {
  if (!fsEvents) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "AuditFsEvents: " << (*fsEvents ? "enabled" : "disabled"));
  auditing_.exchange(*fsEvents);
}

FileSystemPerformance FileSystemAspects::CopyPerformance() const {
  SpinLockGuard lock(performanceLock_);
  return *performance_;
}

void FileSystemAspects::WarnOfOutstandingIo(const std::optional<MountError>& error) const {
  uint64_t reads = 0;
  uint64_t writes = 0;
  {
    SpinLockGuard lock(performanceLock_);
    reads = performance_->reads.outstanding;
    writes = performance_->writes.outstanding;
  }
  if (reads == 0 && writes == 0) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Unmounting with outstandingReads=" << reads << ", outstandingWrites=" << writes
                                                                 << " message='" << (error ? error->text : "")
                                                                 << "'");
}

// ---- FileSystem -----------------------------------------------------------------------------------

FsEntry FileSystemAspects::GetEntry(const Path& path, FileSystem::GetFlags::Type flags) {
  FACADE_ENTER(path.string(), static_cast<uint32_t>(flags));
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared, std::nullopt, (flags & FileSystem::GetFlags::kFollowLinks) != 0);
  return Execute([&] { return Call(&FileSystem::GetEntry, prepared, flags); }, GET_INFO);
}

FsEntry FileSystemAspects::GetEntryById(const FileContext& context) {
  FACADE_ENTER(TupleElement(ContextTuple(context)));
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  return Execute([&] { return Call(&FileSystem::GetEntryById, context); }, GET_INFO);
}

FileHandle FileSystemAspects::Create(const Path& path, const LockingOptions& locking) {
  FACADE_ENTER(path.string(), TupleElement(locking.lockType), locking.application);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared);
  FileHandle handle = Execute(
      [&] {
        FileHandle created = Call(&FileSystem::Create, prepared, locking);
        created.path = prepared.string();
        ORVIK_LOG_TRACE(logger_, "FileSystemAspects::Create -> " << created.path << " : " << created);
        return created;
      },
      CREATE);
  AuditFsOperation(AuditOperation::FileCreate, handle.fileId, prepared, std::nullopt);
  return handle;
}

FileHandle FileSystemAspects::Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                                   bool create) {
  FACADE_ENTER(path.string(), TupleElement(locking.lockType), locking.application,
               static_cast<uint32_t>(create ? 1 : 0));
  const Path prepared = PreparePath(path);
  // Administrators read the logs: an open that only reads is a read; one
  // that may write or create is refused inside for everybody.
  const bool readOnly = !create && (access & (DesiredAccess::kWrite | DesiredAccess::kParentWrite)) == 0;
  CheckAccess(readOnly ? AuditRestrictType::Read : AuditRestrictType::Create, prepared);
  FileHandle handle = Execute(
      [&] {
        FileHandle opened = Call(&FileSystem::Open, prepared, access, locking, create);
        opened.path = prepared.string();
        ORVIK_LOG_TRACE(logger_, "FileSystemAspects::Open -> " << opened.path << " : " << opened);
        return opened;
      },
      OPEN);
  // An open that may create reports itself as a create, also when the file
  // was there already.
  if (create) {
    AuditFsOperation(AuditOperation::FileCreate, handle.fileId, prepared, std::nullopt);
  }
  return handle;
}

size_t FileSystemAspects::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  FACADE_ENTER(TupleElement(ContextTuple(context)), offset, static_cast<uint64_t>(buffer->Size()));
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  // The actor hands back the bytes where they lie and this thread copies
  // them: readers on several threads copy at once, not one after the other
  // on the actors' threads.
  const SharedBytes bytes =
      Execute([&] { return Call(&FileSystem::ReadShared, context, offset, buffer->Size()); }, READ);
  if (bytes.Size() > buffer->Size()) {
    ORVIK_THROW(InvalidStateException("A read returned more bytes than asked for"));
  }
  bytes.CopyTo(buffer->Data());
  const auto count = static_cast<size_t>(bytes.Size());
  SpinLockGuard lock(performanceLock_);
  performance_->totalBytesRead += count;
  return count;
}

void FileSystemAspects::Write(const FileContext& context, MemRange data, uint64_t offset) {
  FACADE_ENTER(TupleElement(ContextTuple(context)), offset, static_cast<uint64_t>(data.Size()));
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Create, FileId(context.linkId));
  Execute([&] { Call(&FileSystem::Write, context, data, offset); }, WRITE);
  SpinLockGuard lock(performanceLock_);
  performance_->totalBytesWritten += data.Size();
}

uint64_t FileSystemAspects::Append(const FileContext& context, MemRange data) {
  FACADE_ENTER(TupleElement(ContextTuple(context)), static_cast<uint64_t>(data.Size()));
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Create, FileId(context.linkId));
  const uint64_t offset = Execute([&] { return Call(&FileSystem::Append, context, data); }, WRITE);
  SpinLockGuard lock(performanceLock_);
  performance_->totalBytesWritten += data.Size();
  return offset;
}

void FileSystemAspects::Close(const FileHandle& handle) {
  FACADE_ENTER(TupleElement(HandleTuple(handle)));
  // Never refused for the view: closing gives the handle up.
  Execute([&] { Call(&FileSystem::Close, handle); }, CLOSE);
}

FileHandle FileSystemAspects::CreateLink(const Path& path, const Path& target) {
  FACADE_ENTER(path.string(), target.string());
  const Path preparedPath = PreparePath(path);
  // The target is the link's text: never taken below the root point, and
  // stored in NFD by the formats that keep names so.
  const Path preparedTarget = formatVersion_ >= 8 ? Path(normalizer_->ToNfd(target.string())) : target;
  CheckAccess(AuditRestrictType::CreateLink, preparedPath, preparedTarget);
  FileHandle handle = Execute(
      [&] {
        FileHandle created = Call(&FileSystem::CreateLink, preparedPath, preparedTarget);
        ORVIK_LOG_TRACE(logger_, "CreateLink completed.");
        return created;
      },
      LINK);
  AuditFsOperation(AuditOperation::SymlinkCreate, handle.fileId, preparedPath, preparedTarget);
  return handle;
}

FileSystemAspects::Path FileSystemAspects::ReadLink(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute(
      [&] {
        Path target = Call(&FileSystem::ReadLink, prepared);
        ORVIK_LOG_TRACE(logger_, "ReadLink returned " << target.string());
        return target;
      },
      LINK);
}

void FileSystemAspects::SetEndOfFile(const Path& path, uint64_t size) {
  FACADE_ENTER(path.string(), size);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared);
  Execute([&] { Call(&FileSystem::SetEndOfFile, prepared, size); }, SET_EOF);
}

void FileSystemAspects::SetEndOfFileById(const FileContext& context, uint64_t size) {
  FACADE_ENTER(TupleElement(ContextTuple(context)), size);
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Create, FileId(context.linkId));
  Execute([&] { Call(&FileSystem::SetEndOfFileById, context, size); }, SET_EOF);
}

DeleteOutcome FileSystemAspects::Delete(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Delete, prepared);
  DeleteOutcome outcome = Execute([&] { return Call(&FileSystem::Delete, prepared); }, DELETE);
  AuditFsOperation(AuditOperation::FileDelete, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

void FileSystemAspects::ValidateDelete(const Path& path, const FileId& id) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Delete, prepared);
  CheckInView(id, kLiveFileSystemSnapshotId);
  Execute([&] { Call(&FileSystem::ValidateDelete, prepared, id); }, DELETE);
}

MoveOutcome FileSystemAspects::Move(const Path& source, const Path& destination, bool replace) {
  FACADE_ENTER(source.string(), destination.string(), static_cast<uint32_t>(replace ? 1 : 0));
  const Path preparedSource = PreparePath(source);
  const Path preparedDestination = PreparePath(destination);
  CheckAccess(AuditRestrictType::Move, preparedSource, preparedDestination);
  MoveOutcome outcome =
      Execute([&] { return Call(&FileSystem::Move, preparedSource, preparedDestination, replace); }, MOVE);
  AuditFsOperation(AuditOperation::Move, outcome.fileId, preparedSource, preparedDestination);
  return outcome;
}

FileHandle FileSystemAspects::CreateDir(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared);
  FileHandle handle = Execute(
      [&] {
        FileHandle created = Call(&FileSystem::CreateDir, prepared);
        created.path = prepared.string();
        ORVIK_LOG_TRACE(logger_, "FileSystemAspects::CreateDir -> " << created.path << " : " << created);
        return created;
      },
      DIR);
  AuditFsOperation(AuditOperation::DirectoryCreate, handle.fileId, prepared, std::nullopt);
  return handle;
}

DeleteOutcome FileSystemAspects::DeleteDir(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Delete, prepared);
  DeleteOutcome outcome = Execute([&] { return Call(&FileSystem::DeleteDir, prepared); }, DIR);
  AuditFsOperation(AuditOperation::DirectoryDelete, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

DeleteOutcome FileSystemAspects::DeleteTree(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Delete, prepared);
  if (auditing_.load() || IsInsideAuditDir(prepared)) {
    return DeleteTreeByPath(path);
  }
  DeleteOutcome outcome = Execute([&] { return Call(&FileSystem::DeleteTree, prepared); }, DELETE);
  AuditFsOperation(AuditOperation::DirectoryDelete, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

DeleteOutcome FileSystemAspects::DeleteTreeByPath(const Path& path) {
  // Depth first with a stack of its own, not the thread's: a tree deeper
  // than the thread has frames for is deleted all the same.
  struct Level {
    Path path;
    std::vector<FsEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back(Level{path, ReadDir(path)});
  DeleteOutcome outcome;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      outcome = DeleteDir(level.path);
      levels.pop_back();
      continue;
    }
    const FsEntry& entry = level.entries[level.next++];
    // Listed as paths carry it, a name another client stored ("", "..",
    // "a/b") leads to its own entry alone.
    Path child = level.path / entry.name;
    if (entry.type == FsEntry::Type::Dir) {
      std::vector<FsEntry> entries = ReadDir(child);
      levels.push_back(Level{std::move(child), std::move(entries)});
    } else {
      static_cast<void>(Delete(child));
    }
  }
  return outcome;
}

std::vector<FsEntry> FileSystemAspects::ReadDir(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute([&] { return Visible(Call(&FileSystem::ReadDir, prepared)); }, DIR);
}

ReadDirResult FileSystemAspects::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute(
      [&] {
        ReadDirResult result = Call(&FileSystem::ReadDirPartial, prepared, std::move(cursor), maxCount);
        result.entries = Visible(std::move(result.entries));
        return result;
      },
      DIR);
}

bool FileSystemAspects::IsDirEmpty(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute([&] { return Call(&FileSystem::IsDirEmpty, prepared); }, DIR);
}

bool FileSystemAspects::FileExists(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute([&] { return Call(&FileSystem::FileExists, prepared); }, FILE_EXISTS);
}

bool FileSystemAspects::DirExists(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared);
  return Execute([&] { return Call(&FileSystem::DirExists, prepared); }, DIR);
}

ListAttrResult FileSystemAspects::ListAttributes(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::ReadAttributes, prepared);
  return Execute([&] { return Call(&FileSystem::ListAttributes, prepared); }, ATTRIBUTES);
}

ListAttrResult FileSystemAspects::ListAttributesById(const FileContext& context) {
  FACADE_ENTER(TupleElement(ContextTuple(context)));
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::ReadAttributes, FileId(context.linkId));
  return Execute([&] { return Call(&FileSystem::ListAttributesById, context); }, ATTRIBUTES);
}

GetAttrOutcome FileSystemAspects::GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) {
  FACADE_ENTER(path.string(), params.name);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::ReadAttributes, prepared);
  return Execute([&] { return Call(&FileSystem::GetAttribute, prepared, params, value); }, ATTRIBUTES);
}

SetAttrResult FileSystemAspects::SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) {
  FACADE_ENTER(path.string(), params.name, params.flags, static_cast<uint32_t>(params.visibility));
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  SetAttrResult result =
      Execute([&] { return Call(&FileSystem::SetAttribute, prepared, params, value); }, ATTRIBUTES);
  AuditAttribute(AuditOperation::ExtendedAttributeSet, result.id, prepared, params.name);
  return result;
}

void FileSystemAspects::ValidateRemoveAttribute(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  Execute([&] { Call(&FileSystem::ValidateRemoveAttribute, prepared); }, ATTRIBUTES);
}

RemoveAttrOutcome FileSystemAspects::RemoveAttribute(const Path& path, std::string name) {
  FACADE_ENTER(path.string(), name);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  RemoveAttrOutcome outcome =
      Execute([&] { return Call(&FileSystem::RemoveAttribute, prepared, name); }, ATTRIBUTES);
  AuditAttribute(AuditOperation::ExtendedAttributeDelete, outcome.id, prepared, name);
  return outcome;
}

FsSize FileSystemAspects::GetSize() {
  FACADE_ENTER();
  return Execute([&] { return Call(&FileSystem::GetSize); }, METADATA);
}

FsLimits FileSystemAspects::GetLimits() {
  FACADE_ENTER();
  return Execute([&] { return Call(&FileSystem::GetLimits); }, OTHER);
}

FileSystemParams FileSystemAspects::GetParams() {
  CallGate gate(*this);
  FACADE_PROFILE();
  // The state first: a stopped facade leaves no trace of this query.
  CheckStateValid();
  FACADE_TRACE();
  return Execute([&] { return Call(&FileSystem::GetParams); }, OTHER);
}

FsStats FileSystemAspects::GetStatistics() {
  FACADE_ENTER();
  return Execute([&] { return Call(&FileSystem::GetStatistics); }, OTHER);
}

void FileSystemAspects::FlushAll() {
  FACADE_ENTER();
  Execute([&] { Call(&FileSystem::FlushAll); }, FLUSH);
}

void FileSystemAspects::Flush(const FileHandle& handle) {
  FACADE_ENTER(TupleElement(HandleTuple(handle)));
  CheckInView(EntryOf(handle), handle.snapshotId);
  Execute([&] { Call(&FileSystem::Flush, handle); }, FLUSH);
}

PinningOutcome FileSystemAspects::Pin(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Pin, prepared);
  PinningOutcome outcome = Execute(
      [&] {
        PinningOutcome pinned = Call(&FileSystem::Pin, prepared);
        ORVIK_LOG_TRACE(logger_, "Path " << prepared << " pinned.");
        return pinned;
      },
      PIN);
  AuditFsOperation(AuditOperation::Pin, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

PinningOutcome FileSystemAspects::Unpin(const Path& path) {
  FACADE_ENTER(path.string());
  // The root path too is the root of the user's view, not the kelsum's.
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Pin, prepared);
  PinningOutcome outcome = Execute(
      [&] {
        PinningOutcome unpinned = Call(&FileSystem::Unpin, prepared);
        ORVIK_LOG_TRACE(logger_, "Path " << prepared << " unpinned.");
        return unpinned;
      },
      PIN);
  AuditFsOperation(AuditOperation::Unpin, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

bool FileSystemAspects::IsPinned(const Path& path) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Pin, prepared);
  return Execute([&] { return Call(&FileSystem::IsPinned, prepared); }, PIN);
}

std::vector<FileId> FileSystemAspects::GetPinnedRootIds() {
  FACADE_ENTER();
  std::vector<FileId> ids = Execute([&] { return Call(&FileSystem::GetPinnedRootIds); }, PIN);
  if (!hasRootPoint_.load(std::memory_order_acquire)) {
    return ids;
  }
  // Only the roots in the view are reported, as GetPinnedRootsInfo lists
  // them.
  std::vector<FileId> inside;
  inside.reserve(ids.size());
  for (const FileId& id : ids) {
    if (IsInView(id, kLiveFileSystemSnapshotId)) {
      inside.push_back(id);
    }
  }
  return inside;
}

PreHydrationOutcome FileSystemAspects::PreHydrate(const Path& path) {
  FACADE_ENTER();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::PreHydrate, prepared);
  PreHydrationOutcome outcome = Execute(
      [&] {
        PreHydrationOutcome started = Call(&FileSystem::PreHydrate, prepared);
        ORVIK_LOG_INFO(logger_, "File " << started.fileId << " pre-hydration started.");
        return started;
      },
      PREHYDRATE);
  AuditFsOperation(AuditOperation::PreHydrate, outcome.fileId, prepared, std::nullopt);
  return outcome;
}

void FileSystemAspects::SyncAll(const std::stop_token& withdrawal) {
  FACADE_ENTER();
  Execute([&] { Call(&FileSystem::SyncAll, withdrawal); }, SYNC);
}

void FileSystemAspects::Sync(const std::vector<FileId>& files) {
  FACADE_ENTER(IdsText(files));
  for (const FileId& file : files) {
    CheckInView(file, kLiveFileSystemSnapshotId);
  }
  Execute([&] { Call(&FileSystem::Sync, files); }, SYNC);
}

void FileSystemAspects::SyncFolder(const FileId& folder, SyncDirection direction) {
  FACADE_ENTER();
  CheckInView(folder, kLiveFileSystemSnapshotId);
  Execute([&] { Call(&FileSystem::SyncFolder, folder, direction); }, SYNC);
}

bool FileSystemAspects::LockByteRange(const LockFileParams& params) {
  FACADE_ENTER(TupleElement(HandleTuple(params.handle)), params.offset, params.length);
  CheckInView(EntryOf(params.handle), params.handle.snapshotId);
  return Execute([&] { return Call(&FileSystem::LockByteRange, params); }, LOCK);
}

void FileSystemAspects::UnlockByteRange(const UnlockFileParams& params) {
  FACADE_ENTER(TupleElement(HandleTuple(params.handle)), params.range ? params.range->offset : uint64_t{0},
               params.range ? params.range->length : uint64_t{0});
  CheckInView(EntryOf(params.handle), params.handle.snapshotId);
  Execute([&] { Call(&FileSystem::UnlockByteRange, params); }, LOCK);
}

void FileSystemAspects::SetUpdateTime(const Path& path, uint64_t time) {
  FACADE_ENTER(path.string(), time);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  Execute([&] { Call(&FileSystem::SetUpdateTime, prepared, time); }, METADATA);
}

void FileSystemAspects::SetUpdateTimeById(const FileContext& context, uint64_t time) {
  FACADE_ENTER(TupleElement(ContextTuple(context)), time);
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::WriteAttributes, FileId(context.linkId));
  Execute([&] { Call(&FileSystem::SetUpdateTimeById, context, time); }, METADATA);
}

void FileSystemAspects::SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) {
  FACADE_ENTER(path.string(), owner.userId, owner.groupId);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  Execute([&] { Call(&FileSystem::SetUnixOwner, prepared, owner); }, PERMISSIONS);
}

void FileSystemAspects::SetUnixMode(const Path& path, uint32_t mode) {
  FACADE_ENTER(path.string(), mode);
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::WriteAttributes, prepared);
  Execute([&] { Call(&FileSystem::SetUnixMode, prepared, mode); }, PERMISSIONS);
}

void FileSystemAspects::SetUnixModeById(const FileId& id, uint32_t mode) {
  FACADE_ENTER(TupleElement(id), mode);
  CheckInView(id, kLiveFileSystemSnapshotId);
  // The actor's answer on the entry's place is asked afresh, and its failure
  // ends the operation before the watchdog or the counters hear of it.
  AwaitCheckAuditDirAccessById(fileSystem_, AuditRestrictType::WriteAttributes, administrator_.load(), id);
  Execute([&] { Call(&FileSystem::SetUnixModeById, id, mode); }, PERMISSIONS);
}

void FileSystemAspects::SuspendSync() {
  FACADE_ENTER();
  Execute([&] { Call(&FileSystem::SuspendSync); }, SYNC);
}

void FileSystemAspects::ResumeSync() {
  FACADE_ENTER();
  Execute([&] { Call(&FileSystem::ResumeSync); }, SYNC);
}

const FileSystemPerformance& FileSystemAspects::GetPerformance() {
  FACADE_ENTER();
  // Neither watched nor counted: the record is the counters themselves.
  const FileSystemPerformance answer = Call(&FileSystem::GetPerformance);
  SpinLockGuard lock(performanceLock_);
  performance_->notifications = answer.notifications;
  performance_->pathCache = answer.pathCache;
  performance_->remoteUpdates = answer.remoteUpdates;
  return *performance_;
}

// ---- FileSystemExtended ---------------------------------------------------------------------------

FileSystemAspects::Path FileSystemAspects::GetEntryPath(const FileId& id, uint32_t snapshotId) {
  FACADE_ENTER();
  // The answer itself tells where the entry lies.
  const Path path = Call(&FileSystemExtended::GetEntryPath, id, snapshotId);
  // The entry's own path: no link on it to follow.
  CheckAuditDirAccess(AuditRestrictType::Read, administrator_.load(), path);
  const Path root = NormalizedRootPoint();
  if (root.empty()) {
    return path;
  }
  // The kelsum's root, like anything else outside the view, is not in it:
  // the strip refuses it.
  const Path inside = FsUtils::StripRootPoint(root.string(), FsUtils::NormalizePath(path));
  return !path.empty() && path.string().front() == '/' ? Path("/") / inside : inside;
}

bool FileSystemAspects::IsInSubtree(const FileId& root, const FileId& id) {
  FACADE_ENTER();
  CheckInView(root, kLiveFileSystemSnapshotId);
  CheckInView(id, kLiveFileSystemSnapshotId);
  return Execute([&] { return Call(&FileSystemExtended::IsInSubtree, root, id); }, PIN);
}

FsEntry FileSystemAspects::GetEntryByIdOptionallyDecrypted(const FileContext& context) {
  FACADE_ENTER();
  CheckInView(EntryOf(context), context.snapshotId);
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  return Execute([&] { return Call(&FileSystemExtended::GetEntryByIdOptionallyDecrypted, context); }, GET_INFO);
}

FsEntry FileSystemAspects::GetEntryWithParentIdHint(const GetEntryHintParams& params) {
  FACADE_ENTER();
  CheckInView(params.entryId, kLiveFileSystemSnapshotId);
  CheckAccessById(AuditRestrictType::Read, params.entryId);
  return Execute([&] { return Call(&FileSystemExtended::GetEntryWithParentIdHint, params); }, GET_INFO);
}

std::vector<FsEntryStateRecord> FileSystemAspects::GetEntriesState(const std::vector<Path>& paths) {
  FACADE_ENTER();
  std::vector<Path> prepared;
  prepared.reserve(paths.size());
  for (const Path& path : paths) {
    prepared.push_back(PreparePath(path));
    CheckAccess(AuditRestrictType::Read, prepared.back());
  }
  return Call(&FileSystemExtended::GetEntriesState, prepared);
}

std::vector<PinnedEntryInfo> FileSystemAspects::GetPinnedRootsInfo() {
  FACADE_ENTER();
  std::vector<PinnedEntryInfo> roots = Execute([&] { return Call(&FileSystemExtended::GetPinnedRootsInfo); }, PIN);
  const Path root = NormalizedRootPoint();
  if (root.empty()) {
    return roots;
  }
  std::vector<PinnedEntryInfo> inside;
  inside.reserve(roots.size());
  for (PinnedEntryInfo& info : roots) {
    Path rest;
    if (FsUtils::IsSubPath(root, FsUtils::NormalizePath(info.path), &rest)) {
      info.path = std::move(rest);
      inside.push_back(std::move(info));
    }
  }
  return inside;
}

std::vector<PreHydrationEntryInfo> FileSystemAspects::GetPreHydrationRoots() {
  FACADE_ENTER();
  return Execute([&] { return Call(&FileSystemExtended::GetPreHydrationRoots); }, PREHYDRATE);
}

FsEntryState::RemoteData FileSystemAspects::GetRemoteUploadState(const Path& path) {
  FACADE_ENTER();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared, std::nullopt, true);
  return Call(&FileSystemExtended::GetRemoteUploadState, prepared);
}

std::string FileSystemAspects::GetDirectLink(const Path& path, int32_t kind) {
  FACADE_ENTER(path.string());
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::DirectLink, prepared);
  return Call(&FileSystemExtended::GetDirectLink, prepared, kind);
}

bool FileSystemAspects::IsExternalFile(const Path& path, uint32_t snapshotId) {
  FACADE_ENTER();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared, std::nullopt, true);
  return Execute([&] { return Call(&FileSystemExtended::IsExternalFile, prepared, snapshotId); }, GET_INFO);
}

// ---- ExternalFiles --------------------------------------------------------------------------------
// Neither profiled nor traced.

FileHandle FileSystemAspects::CreateSingleObjectFile(const Path& path, const std::string& dataStoreName,
                                                     const std::string& objectId,
                                                     const std::optional<SingleObjectFileMetadata>& metadata) {
  FACADE_ENTER_UNTRACED();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared);
  FileHandle handle = Execute(
      [&] { return Call(&ExternalFiles::CreateSingleObjectFile, prepared, dataStoreName, objectId, metadata); },
      CREATE);
  return handle;
}

ExternalFileInfo FileSystemAspects::GetExternalFileInfo(const Path& path) {
  FACADE_ENTER_UNTRACED();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Read, prepared, std::nullopt, true);
  return Execute([&] { return Call(&ExternalFiles::GetExternalFileInfo, prepared); }, GET_INFO);
}

FileHandle FileSystemAspects::CreateHttpFile(const Path& path, const std::string& url,
                                             std::optional<uint64_t> size) {
  FACADE_ENTER_UNTRACED();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared);
  FileHandle handle = Execute([&] { return Call(&ExternalFiles::CreateHttpFile, prepared, url, size); }, CREATE);
  return handle;
}

void FileSystemAspects::UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) {
  FACADE_ENTER_UNTRACED();
  const Path prepared = PreparePath(path);
  CheckAccess(AuditRestrictType::Create, prepared, std::nullopt, true);
  Execute([&] { Call(&ExternalFiles::UpdateHttpFileUrl, prepared, url, size); }, METADATA);
}

// ---- FileSystemAudit ------------------------------------------------------------------------------

void FileSystemAspects::AuditHandleAccess(const FileHandle& handle) {
  if (handle.wasRead) {
    AuditFsOperation(AuditOperation::FileRead, handle.fileId, handle.path, std::nullopt);
  }
  if (handle.wasWritten) {
    AuditFsOperation(AuditOperation::FileWritten, handle.fileId, handle.path, std::nullopt);
  }
}

void FileSystemAspects::AuditFsOperation(AuditOperation::Type type, const FileId& id, const Path& path,
                                         const std::optional<Path>& target) {
  if (!auditing_.load()) {
    return;
  }
  try {
    ThreadMutexLock lock(auditMutex_);
    // The hub's clock in microseconds, one later than the last event's at
    // least, so that two events never carry one time; only a burst of more
    // than one event a microsecond could carry a record ahead of the clock.
    const auto now = static_cast<uint64_t>(std::max<int64_t>(auditClock_.GetHubTime(), 0));
    lastAuditTime_ = std::max(now, lastAuditTime_ + 1);
    std::optional<std::string> targetText;
    if (target) {
      targetText = target->string();
    }
    AuditFsEvent event = MakeAuditFsEvent(type, id, path.string(), targetText, lastAuditTime_);
    SendCall(auditor_, &AuditorBase::Put, std::move(event));
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "The audit event " << static_cast<int>(type) << " of " << path.string()
                                                << " was not sent: " << GetOriginalExceptionMessage(e));
  }
}

void FileSystemAspects::AuditAttribute(AuditOperation::Type type, const FileId& id, const Path& path,
                                       const std::string& name) {
  if (!name.empty() && name.front() == '$') {
    return;
  }
  AuditFsOperation(type, id, path, std::nullopt);
}

// ---- TimeSync -------------------------------------------------------------------------------------

void FileSystemAspects::OnHubTimeInfo(const HubTimeInfo& sample) {
  ThreadMutexLock lock(auditMutex_);
  auditClock_.ApplyHubTimeSample(sample);
}
