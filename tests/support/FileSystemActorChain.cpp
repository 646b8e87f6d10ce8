/*
 * Runs clients of one kelsum inside a test process and turns calls on their actors into blocking
 * ones. The FsClient constructor builds a client from the bottom up: its FileStoreChain first,
 * then the helper actors, an optional login, and last the file-system actor that receives
 * references to all of them; the destructor stops that actor before the helpers and the chain.
 * Typed calls send a message from the caller's thread and wait in Finish, which clears the actor's
 * reference when an answer is late. FileSystemActorChain owns the peers, the root share and the
 * clients, and makes clients on demand. The process must be set up with the kelsum's format before
 * any id, key or store is made, and Sync relies on its steps running in order.
 */
#include "FileSystemActorChain.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Audit/Actors/AuditSettings.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/AESCrypto.h"
#include "CallableTestSupport.h"
#include "FileStoreChain.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"
#include "IdentityLoginChain.h"
#include "ManualClock.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace fs_test {

namespace {

constexpr std::chrono::seconds kStopWait{60};
// Ordinary calls use this priority, while Probe and Settle send theirs at -5, so that they are
// served behind the calls already waiting in the actor's mailbox.
constexpr MessagePriority kCallPriority = 0;

}  // namespace

// ---- One client ----------------------------------------------------------------------------------

struct FsClient::State {
  NodeId node = 0;
  ShareAccessList shares;
  FsClientOptions options;
  /// The metadata services host keeps the parent links as an index of the
  /// client's store; the helper it derives them with outlives the store.
  std::shared_ptr<NodeKvHelper> nodes;
  // Declared after nodes, so it is destroyed before it even when the constructor throws and only
  // the members are unwound.
  std::unique_ptr<chain_test::FileStoreChain> chain;
  ActorRef fileLocking;
  /// The actor inside whose call the file-system actor is built: its
  /// construction reads the metadata store (the shares' keys), which only a
  /// resumable actor can await, as the kelsum client's own actor builds it.
  ActorRef builder;
  /// The logged-in member's identity service, with the fetcher and the
  /// web-service client it reaches the web service through, and the user
  /// session over it; empty for a client nobody logged in to.
  ActorRef webFetcher;
  ActorRef webClient;
  ActorRef idService;
  ActorRef userSession;
  /// The telemetry client handed to the actor; empty without one.
  ActorRef telemetry;
  /// Holds the session's delayed calls (its periodic member check): they
  /// never run on their own.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Null until StartActor has run, and again after StopActor or after a call on it came back too
  // late.
  ActorRef actor;
};

ActorSystem& FsClient::System() { return state_->chain->System(); }

ActorRef& FsClient::ActorSlot() { return state_->actor; }

// The order of the steps is the order of dependence: everything StartActor copies into the actor's
// context must exist by then, because a reference filled in later would not reach the actor.
FsClient::FsClient(chain_test::ChainPeers& peers, const Path& directory, NodeId node, ShareAccessList shares,
                   const FsClientOptions& options, const Auth::CryptoCredentials* login, const char* file, int line)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.node = node;
  s.shares = std::move(shares);
  s.options = options;
  // The version comes from the process-wide context, so the process has to be set up for its
  // format before a client is built; FileSystemActorChain::State does that first.
  s.nodes = NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion());
  chain_test::ChainOptions chainOptions;
  chainOptions.node = node;
  chainOptions.directory = directory;
  chainOptions.cacheSizeMiB = 64;
  chainOptions.settings = options.localSettings;
  // The kelsum client hosts the auditor beside the actor.
  chainOptions.definitions = Config::GetAuditSettingDefinitions();
  s.chain = std::make_unique<chain_test::FileStoreChain>(peers, chainOptions, file, line);
  ActorRef meta = s.chain->MetaStore();
  // Waits on the metadata store's own system, not on System(), as the store's actor belongs to
  // that one. The reference is a local copy, so a late call clears only this copy. The index is
  // registered before any actor that reads the store is made.
  callable_test::FinishRunnerCall(
      MakeExternalCall(kCallPriority, meta, &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*s.nodes)),
      s.chain->MetaStoreSystem(), meta, file, line);
  if (options.fileLocking) {
    s.fileLocking = options.fileLocking(*s.chain, node);
  } else {
    s.fileLocking = s.chain->System().CreateActorOf(s.chain->System().GetDispatcher(), "FileLockingClient", [] {
      return new EmptyFileLockingClient(EmptyFileLockingClient::Answer::Refuse);
    });
  }
  if (options.userSession) {
    s.userSession = options.userSession(*s.chain);
  }
  if (options.telemetry) {
    // The factory takes its own copies of the store reference and the node number, so it depends
    // on nothing in this constructor's frame.
    s.telemetry = s.chain->System().CreateActorOf(
        s.chain->System().GetDispatcher(), "TelemetryClient", [meta = s.chain->MetaStore(), node] {
          return MakeTelemetryClient(GetKelsumContext().GetKelsumVersion(), node, meta, meta, true);
        });
  }
  s.builder = s.chain->System().CreateActorOf(s.chain->System().GetDispatcher(), "FileSystemBuilder",
                                              [] { return new callable_test::RunnerActor(); });
  // Has to come before StartActor, which passes on the identity service and the user session that
  // the login creates.
  if (login != nullptr) {
    LogIn(*login, file, line);
  }
  StartActor(file, line);
}

FsClient::~FsClient() {
  // The file-system actor goes first because it holds references to all the helpers stopped below
  // and may still call them while it stops.
  StopActor();
  // The session logs out at its stop, then the identity service ends its
  // login at the web service, before the client it sends through.
  for (const ActorRef& actor : {state_->userSession, state_->idService, state_->webClient, state_->webFetcher,
                                state_->builder, state_->fileLocking, state_->telemetry}) {
    // Helpers that this client was not given are null: without a login, for example, the web
    // fetcher, the web client and the identity service are skipped.
    if (actor != nullptr) {
      state_->chain->System().StopActor(actor, kStopWait);
    }
  }
  // The helpers live in the chain's actor system, so the chain goes only once they are stopped.
  // The node helper is still alive here, as it is released later together with state_.
  state_->chain.reset();
}

void FsClient::LogIn(const Auth::CryptoCredentials& credentials, const char* file, int line) {
  State& s = *state_;
  ActorSystem& system = s.chain->System();
  // The factory is moved into the actor system, which is why the lambdas passed below capture
  // references and the clock by value and not the State.
  const auto make = [&system](const std::string& name, auto builder) {
    return system.CreateActorOf(system.GetDispatcher(), name, std::move(builder));
  };
  // The client's own chain to the web service, as the kelsum client builds
  // it: the fetcher knows no address until the login.
  s.webFetcher = make("WebServiceFetcherActor", [] {
    return new WebServiceFetcher("", std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                 WebServiceFetcher::kDefaultTimeout);
  });
  s.webClient = make("WebServiceClientActor", [fetcher = s.webFetcher, clock = s.clock] {
    return new Auth::WebServiceClientActor(fetcher, clock);
  });
  s.idService = make("IdServiceActor", [webClient = s.webClient, clock = s.clock] {
    return new Auth::IdServiceActor(webClient,
                                    Auth::IdServiceOptions{test_support::TestKelsumTokenPublicKey(), clock});
  });
  // Waits for the login to finish before the session is built, since the session's own login below
  // works through this identity service.
  Finish(MakeExternalCall(kCallPriority, s.idService, &Auth::KelsumLoginControl::LoginWithCredentials, credentials),
         s.idService, file, line);

  Auth::UserSessionActorParams params;
  params.metaStore = s.chain->MetaStore();
  params.staleMetadataRegistry = s.chain->MetaStore();
  params.configManager = s.chain->ConfigManager();
  params.idService = s.idService;
  params.formatVersion = GetKelsumContext().GetKelsumVersion().Value();
  // The session gets a plain pointer to the clock. It stays valid because the destructor stops the
  // session while state_ still owns the clock.
  params.sendDelayed = [clock = s.clock.get()](int64_t delayMs, const ActorRef& self,
                                               std::unique_ptr<Message> call) {
    // A lambda that captured the unique_ptr itself could not be copied, which std::function
    // requires. The shared holder makes it copyable, and moving the message out means that it can
    // be told just once.
    auto message = std::make_shared<std::unique_ptr<Message>>(std::move(call));
    clock->Hold(std::chrono::milliseconds(delayMs), [self, message] { self->Tell(std::move(*message), nullptr); });
  };
  s.userSession = make("UserSessionActor", [params] { return new Auth::UserSessionActor(params); });
  Auth::UserCredentials user;
  // Names the same member whose link credentials IdentityLoginChain supplies in MemberLogin, so
  // both logins concern one user.
  user.name = test_support::IdentityLoginChain::kEmail;
  // The answer is not needed, but waiting for it is: a failed session login surfaces here and not
  // in the first file operation.
  static_cast<void>(Finish(MakeExternalCall(kCallPriority, s.userSession, &Auth::UserSession::Login, user),
                           s.userSession, file, line));
}

// Collects the context and parameters, has the builder actor construct the file-system actor,
// probes it and then introduces it to the locking client. The context is copied into the actor, so
// later changes to the State do not reach it.
void FsClient::StartActor(const char* file, int line) {
  State& s = *state_;
  FileSystemContext context;
  context.metaStore = s.chain->MetaStore();
  context.synchronizer = s.chain->MetaStore();
  context.fileStore = s.chain->FileStore();
  context.configManager = s.chain->ConfigManager();
  context.dataCache = s.chain->DataCache();
  context.objectStore = s.chain->Router();
  context.fileLocking = s.fileLocking;
  context.auditor = s.telemetry;
  context.userSession = s.userSession;
  context.idService = s.idService;
  context.hostOS = s.options.hostOS;
  context.time = s.options.time;
  context.prefetcher = s.options.prefetcher;
  // As the kelsum client has it of a kelsum of the chain's format that sets
  // nothing else.
  context.nfdNames = s.options.nfdNames.value_or(GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V7);
  FileSystemParams params;
  params.name = "kelsum.workspace";
  params.blockSize = static_cast<uint32_t>(kBlockSize);
  // The default is 16384 << 31, that is 2^14 * 2^31 = 2^45 bytes or 32 TiB. kBlockSize is a
  // uint64_t, so the shift does not overflow.
  params.fileSizeLimit = s.options.fileSizeLimit != 0 ? s.options.fileSizeLimit : kBlockSize << 31;
  params.nodeNumber = s.node;
  ActorSystem& system = s.chain->System();
  // Two lambdas with different lifetimes: the outer one runs inside the builder's call while
  // Finish waits here, so it may capture by reference and set s.actor; the inner one is handed to
  // the actor system and therefore carries copies.
  Finish(MakeExternalCall(kCallPriority, s.builder, &callable_test::Runner::Run, std::function<void()>([&] {
                            s.actor = system.CreateActorOf(
                                system.GetDispatcher(), "FileSystem",
                                [context, params, shares = s.shares, settings = s.options.settings] {
                                  return new FileSystemActor(context, params, shares, settings);
                                });
                          })),
         s.builder, file, line);
  // The start has ended once a call came back; a failed start shows here.
  Probe(file, line);
  // Only a locking client supplied through the options is introduced to the actor; the default
  // one, which refuses every lock, is not. This must follow the Probe, as it hands over a
  // reference to an actor known to have started.
  if (s.options.fileLocking) {
    // As the kelsum client starts its file system: the locking client
    // learns of the actor it invalidates, flushes and warns.
    Finish(MakeExternalCall(kCallPriority, s.fileLocking, &FileLockingControl::Initialize, s.actor), s.fileLocking,
           file, line);
  }
}

void FsClient::StopActor() {
  // The reference is cleared before the stop begins, so a second call does nothing, and neither
  // does one after a late call has already cleared it.
  if (state_->actor != nullptr) {
    state_->chain->System().StopActor(std::exchange(state_->actor, nullptr), kStopWait);
  }
}

ActorRef FsClient::Actor() const { return state_->actor; }
ActorRef FsClient::UserSession() const { return state_->userSession; }
chain_test::FileStoreChain& FsClient::Chain() { return *state_->chain; }
NodeId FsClient::Node() const { return state_->node; }
const ShareAccessList& FsClient::Shares() const { return state_->shares; }

FileContext FsClient::ContextOf(const FileHandle& handle) {
  // The fields are filled by position, so this order has to match the declaration of FileContext.
  return FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle};
}

FileHandle FsClient::Create(const Path& path, const FileSystem::LockingOptions& locking, const char* file,
                            int line) {
  // The typed calls below share this shape: the call goes to state_->actor, and Finish receives
  // that same reference and not a copy, so that a late answer clears the slot for every later
  // call. An exception from the actor is rethrown from the future.
  return Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Create, path, locking), state_->actor,
                file, line);
}

FileHandle FsClient::CreateDir(const Path& path, const char* file, int line) {
  return Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::CreateDir, path), state_->actor, file,
                line);
}

FileHandle FsClient::CreateLink(const Path& path, const Path& target, const char* file, int line) {
  return Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::CreateLink, path, target), state_->actor,
                file, line);
}

FileHandle FsClient::Open(const Path& path, DesiredAccess::Type access, bool create,
                          const FileSystem::LockingOptions& locking, const char* file, int line) {
  // The interface takes the locking options before the create flag, the reverse of this helper's
  // own parameters.
  return Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Open, path, access, locking, create),
                state_->actor, file, line);
}

void FsClient::Close(const FileHandle& handle, const char* file, int line) {
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Close, handle), state_->actor, file, line);
}

void FsClient::Write(const FileHandle& handle, uint64_t offset, const std::string& data, const char* file,
                     int line) {
  // The range is built from the string's pointer and size; the caller's string stays alive because
  // Finish blocks until the actor has answered.
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Write, ContextOf(handle),
                          MemRange(data.data(), data.size()), offset),
         state_->actor, file, line);
}

std::string FsClient::Read(const FileHandle& handle, uint64_t offset, uint64_t length, const char* file, int line) {
  // The string is sized to the full request and serves as the target memory, then is cut to the
  // count reported. Asking for 65536 bytes of a 20000-byte file from offset 0 yields a string of
  // 20000 bytes, and a read that returns 0 yields an empty one.
  std::string bytes(length, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  const size_t read =
      Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Read, ContextOf(handle), &buffer, offset),
             state_->actor, file, line);
  bytes.resize(read);
  return bytes;
}

void FsClient::SetEndOfFile(const FileHandle& handle, uint64_t size, const char* file, int line) {
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::SetEndOfFileById, ContextOf(handle), size),
         state_->actor, file, line);
}

void FsClient::SetEndOfFile(const Path& path, uint64_t size, const char* file, int line) {
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::SetEndOfFile, path, size), state_->actor, file,
         line);
}

void FsClient::Flush(const FileHandle& handle, const char* file, int line) {
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::Flush, handle), state_->actor, file, line);
}

void FsClient::FlushAll(const char* file, int line) {
  Finish(MakeExternalCall(kCallPriority, state_->actor, &FileSystem::FlushAll), state_->actor, file, line);
}

// Goes through the same Open, Read and Close as a test would, passing on file and line so that a
// late step is reported at the caller's line.
std::string FsClient::ReadFile(const Path& path, const char* file, int line) {
  const FileHandle handle = Open(path, DesiredAccess::kRead, false, {}, file, line);
  std::string bytes;
  try {
    // Until a read comes back short: the actor's answer says where the end is.
    constexpr uint64_t kChunk = 4 * kBlockSize;
    // The bytes gathered so far are also the next offset. With chunks of 65536, a file of 150000
    // bytes is read as 65536, 65536 and 18928, and the short one ends the loop. A file of exactly
    // 131072 bytes needs a third read that returns 0, and an empty file ends after the first.
    for (;;) {
      const std::string chunk = Read(handle, bytes.size(), kChunk, file, line);
      bytes += chunk;
      if (chunk.size() < kChunk) {
        break;
      }
    }
  } catch (...) {
    // Closes the handle on failure too, so that a failed read does not leave the file open in the
    // actor for the rest of the test.
    Close(handle, file, line);
    throw;
  }
  // Stands outside the try block, so a Close that fails here is not attempted a second time by the
  // handler.
  Close(handle, file, line);
  return bytes;
}

FileHandle FsClient::WriteFile(const Path& path, const std::string& data, const char* file, int line) {
  const FileHandle handle = Create(path, {}, file, line);
  try {
    Write(handle, 0, data, file, line);
  } catch (...) {
    Close(handle, file, line);
    throw;
  }
  Close(handle, file, line);
  // The handle is already closed at this point. It still tells the caller the entry's ids, but it
  // is no longer open for reads or writes.
  return handle;
}

void FsClient::Probe(const char* file, int line) {
  // Asks for zero ids, so the call serves as a marker in the mailbox and its answer is dropped. An
  // exception still reaches the caller, which is how StartActor notices a failed start.
  static_cast<void>(
      Finish(MakeExternalCall(-5, state_->actor, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}),
             state_->actor, file, line));
}

bool FsClient::Settle(const char* file, int line) {
  return test_support::PollFor([&] {
    // Probing first lets messages that were already waiting be handled before the counters are
    // read; otherwise an update still in the mailbox would not show in any queue.
    Probe(file, line);
    const FileSystemPerformance performance =
        Finish(MakeExternalCall(-5, state_->actor, &FileSystem::GetPerformance), state_->actor, file, line);
    const AsyncMethodThrottlerStats& updates = performance.remoteUpdates.queue;
    const OsNotificationStats& sent = performance.notifications;
    const bool pending = std::any_of(sent.pending.begin(), sent.pending.end(), [](int32_t n) { return n != 0; });
    // All five conditions must hold in the same snapshot. One update in flight with everything
    // else at zero, for example, gives false, and PollFor tries again.
    return updates.inFlight == 0 && updates.queued == 0 && sent.inFlight == 0 && sent.queued == 0 && !pending;
  });
}

// ---- The kelsum's clients ------------------------------------------------------------------------

ShareAccess NewRootShare() {
  // The root's id follows the kelsum's format.
  chain_test::SetUpChainProcess(kBlockSize);
  const AESCrypto cipher;
  ShareAccess share;
  share.rootId = FileId::Root();
  share.name = std::string("root");
  share.principals.push_back({{1}, Permissions{1, 2}});
  // Both keys are new on each call, so shares from two calls do not open each other's entries. A
  // process that continues an existing kelsum must pass the earlier share to the constructor for
  // external peers.
  share.access.fwdKey = cipher.GenerateKey();
  share.access.bwdKey = cipher.GenerateKey();
  share.access.permissions = Permissions{1, 2};
  return share;
}

// The order of the members matters: they are initialised from top to bottom whatever a constructor
// lists, and destroyed from bottom to top.
struct FileSystemActorChain::State {
  /// First of all: the ids, keys and stores made below follow the kelsum's
  /// format.
  static bool SetUpProcess() {
    chain_test::SetUpChainProcess(kBlockSize);
    // The value carries no information; it lets the set-up run as the initialiser of processReady.
    return true;
  }

  State() : peers(std::make_unique<chain_test::ChainPeers>()), root(NewRootShare()) {}
  explicit State(const std::function<void(TestHub::HubOptions&)>& adjustHub)
      : peers(std::make_unique<chain_test::ChainPeers>(std::string(), adjustHub)), root(NewRootShare()) {}
  // The directory given here replaces the default below dir, so the clients' files do not lie in
  // the temporary directory and are not removed with it.
  State(const chain_test::ExternalPeers& external, const Path& directory, const ShareAccess& rootShare)
      : clientsDirectory(directory), peers(std::make_unique<chain_test::ChainPeers>(external)), root(rootShare) {}

  // Runs in every constructor ahead of peers and root, which depend on the format and block size
  // it sets.
  const bool processReady = SetUpProcess();
  TempDir dir;
  /// Where the clients' directories are made.
  Path clientsDirectory = dir.Path();
  // Declared before the clients: they go first.
  std::unique_ptr<chain_test::ChainPeers> peers;
  ShareAccess root;
  /// The member that logged-in clients log in as, made at the first of
  /// them: the web service for tests holding the member's workspace and the
  /// kelsum, and the credentials of the member's link, fetched once.
  std::shared_ptr<ManualClock> webClock = std::make_shared<ManualClock>();
  // Declared before the clients, so it is still there when their identity services end their
  // logins.
  std::unique_ptr<TestWeb::WebService> web;
  std::optional<Auth::CryptoCredentials> login;
  // Held by pointer so that the references returned by AddClient, First and Second stay valid when
  // the vector grows.
  std::vector<std::unique_ptr<FsClient>> clients;
  // Points into clients and owns nothing; null until First has succeeded.
  FsClient* first = nullptr;
  FsClient* second = nullptr;
  NodeId nextNode = 1;
};

FileSystemActorChain::FileSystemActorChain() : state_(std::make_unique<State>()) {}
FileSystemActorChain::FileSystemActorChain(const std::function<void(TestHub::HubOptions&)>& adjustHub)
    : state_(std::make_unique<State>(adjustHub)) {}
FileSystemActorChain::FileSystemActorChain(const chain_test::ExternalPeers& peers, const Path& clientsDirectory,
                                           const ShareAccess& root)
    : state_(std::make_unique<State>(peers, clientsDirectory, root)) {}

FileSystemActorChain::~FileSystemActorChain() {
  // Removes the clients one by one, newest first; clear() would leave the order of destruction to
  // the library.
  while (!state_->clients.empty()) {
    state_->clients.pop_back();
  }
  // The clients were built over the peers, so these go only when no client is left.
  state_->peers.reset();
}

bool FileSystemActorChain::Ready() const { return state_->peers->Ready(); }
chain_test::ChainPeers& FileSystemActorChain::Peers() { return *state_->peers; }
const ShareAccess& FileSystemActorChain::RootShare() const { return state_->root; }

FsClient& FileSystemActorChain::First(const char* file, int line) {
  // The pointer is set only after AddClient returns, so a start that throws leaves it null and the
  // next call tries again. On later calls file and line have no effect.
  if (state_->first == nullptr) {
    FsClientOptions options;
    options.node = 1;
    state_->first = &AddClient(options, file, line);
  }
  return *state_->first;
}

FsClient& FileSystemActorChain::Second(const char* file, int line) {
  if (state_->second == nullptr) {
    // Makes sure that the client of node 1 exists before the one of node 2; the reference itself
    // is not needed.
    First(file, line);
    FsClientOptions options;
    options.node = 2;
    state_->second = &AddClient(options, file, line);
  }
  return *state_->second;
}

// An explicit node number is taken as it stands, and it also names the client's directory, so the
// clients of one chain must not repeat a number.
FsClient& FileSystemActorChain::AddClient(const FsClientOptions& options, const char* file, int line) {
  NodeId node = options.node;
  if (node == 0) {
    // Past the administrators' nodes 1 and 2, which First and Second keep.
    node = std::max<NodeId>(state_->nextNode, 3);
  }
  // Keeps the counter above every number used. On a new chain, an automatic client gets 3 and the
  // counter becomes 4; a following First uses node 1 and leaves it at 4; an explicit 10 moves it
  // to 11. The template argument is spelled out because node + 1 may have a wider type than
  // NodeId.
  state_->nextNode = std::max<NodeId>(state_->nextNode, node + 1);
  // Only absent shares mean the administrator. A list that is present but empty stays empty and
  // gives a user without any share.
  ShareAccessList shares = options.shares.value_or(ShareAccessList{state_->root});
  const Auth::CryptoCredentials* login = options.loggedIn ? &MemberLogin() : nullptr;
  // The client joins the list only if its constructor succeeds. A failed start has already
  // advanced the counter, so the next automatic client gets a fresh number and directory.
  state_->clients.push_back(std::make_unique<FsClient>(*state_->peers,
                                                       state_->clientsDirectory / ("client" + std::to_string(node)),
                                                       node, std::move(shares), options, login, file, line));
  return *state_->clients.back();
}

const Auth::CryptoCredentials& FileSystemActorChain::MemberLogin() {
  State& s = *state_;
  if (!s.login) {
    // The web service is kept in the State and not in this scope, since the clients that log in
    // with these credentials reach it later.
    s.web = std::make_unique<TestWeb::WebService>(TestWeb::Options{s.webClock});
    // The chain's own link client fetches the credentials in a system of
    // its own, which goes once they are known.
    ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    // Declared after the actor system, so it is destroyed before the system its actors run in.
    test_support::IdentityLoginChain member(*s.web, s.webClock);
    member.Start(system, "Link");
    // Set only once the login has produced the credentials; if Start throws, the optional stays
    // empty and the next call begins again with a new web service.
    s.login = member.Credentials();
    member.Stop();
  }
  return *s.login;
}

FsClient& FileSystemActorChain::AddUser(const ShareAccessList& shares, const char* file, int line) {
  FsClientOptions options;
  options.shares = shares;
  return AddClient(options, file, line);
}

ShareAccess FileSystemActorChain::ShareOf(const Path& path, const Permissions& permissions, const std::string& name,
                                          const char* file, int line) {
  FsClient& admin = First(file, line);
  // Opened with no access rights and closed at once: only the link id that the actor resolves for
  // the path is wanted. The entry must therefore already exist in the first client's tree.
  const FileHandle handle = admin.Open(path, 0, false, {}, file, line);
  admin.Close(handle, file, line);
  const LinkId link = handle.linkId;
  // The keys of an entry follow from the root share's down the parent links,
  // as the metadata store holds them.
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  // Reads the first client's metadata directly from the test's thread, without going through the
  // file-system actor. The objects below refer to one another, and as locals they are destroyed in
  // reverse order, each before what it uses.
  BlockingTupleKeyStore store(admin.Chain().MetaStore(), kCallPriority);
  const std::unique_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(version);
  RawFileSystemManager raw(store, *nodes);
  FsCryptoContext crypto(ShareAccessList{state_->root}, std::make_unique<AESCrypto>(),
                         FsCryptoContext::kDefaultCapacity, version);
  // The crypto context starts with the root share's keys alone; it needs the raw manager to look
  // up the parent links between the root and this entry.
  crypto.SetRawFileSystemManager(&raw);
  ShareAccess share;
  // Shares, like the tree, are named by links.
  share.rootId = FileId(link);
  share.name = name;
  share.principals.push_back({{2}, permissions});
  share.access.fwdKey = crypto.GetFwdCryptoKey(link);
  share.access.bwdKey = crypto.GetBwdCryptoKey(link, {});
  // The same permissions are set here and on the principal above; NewRootShare keeps the two equal
  // as well.
  share.access.permissions = permissions;
  return share;
}

EntryKey FileSystemActorChain::StoreForeignEntry(FsClient& client, const Path& dir, const std::string& name,
                                                 FsEntry::Type type) {
  // No file and line are passed, so a late Open or Close is reported at these lines and not at the
  // test's.
  const FileHandle handle = client.Open(dir, 0);
  client.Close(handle);
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  BlockingTupleKeyStore store(client.Chain().MetaStore(), kCallPriority);
  const std::shared_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(version);
  RawFileSystemManager raw(store, *nodes);
  FsCryptoContext crypto(ShareAccessList{state_->root}, std::make_unique<AESCrypto>(),
                         FsCryptoContext::kDefaultCapacity, version);
  crypto.SetRawFileSystemManager(&raw);
  FileSystemManagerParams params;
  // One blocking store serves both roles, so the manager's reads and its procedures work on the
  // same metadata.
  params.keyStore = &store;
  params.procedureStore = &store;
  // The other client is a node of its own: the ids it takes are never the
  // actor's.
  params.nodeId = 77;
  // Built over the root share, so the entry is stored under keys that the chain's administrators
  // can derive as well.
  params.cryptoContext = &crypto;
  params.nodeHelper = nodes.get();
  const std::unique_ptr<FileSystemManagerBase> manager = CreateFileSystemManager(version, std::move(params));
  manager->Start(nullptr);
  CreateEntryParams entry;
  entry.type = type;
  // The parent is named by its link, as ShareOf names a share's root, and not by the file id of
  // the handle.
  entry.parent = FileId(handle.linkId);
  entry.name = name;
  // Called with the new entry's key before its records are written, so the file node exists by the
  // time anyone can find the entry. The empty function returned leaves the manager nothing further
  // to run.
  entry.beforeEntryRecord = [&client](const EntryKey& key) -> std::function<void()> {
    CallExternal(kCallPriority, client.Chain().FileStore(), &FileStore::FileNodeManagerBase::Create, key.fileId);
    return {};
  };
  const EntryKey key = manager->Create(entry);
  manager->Stop();
  return key;
}

// The order carries the guarantee: dirty data leaves the actor, then reaches the bucket, and only
// then does the metadata go to the hub. With the metadata first, the other client could see a file
// whose blocks are not in the bucket yet.
void FileSystemActorChain::Sync(FsClient& from, FsClient& to, const char* file, int line) {
  from.FlushAll(file, line);
  from.Chain().FlushToStorage(file, line);
  from.Chain().Synchronize(file, line);
  to.Chain().Synchronize(file, line);
  // Waits for the invalidations that the synchronisation raised, so that a read through the
  // receiving client does not meet stale cached state. Notifications to the host are a separate
  // matter, for which Settle waits.
  to.Chain().AwaitInvalidations(file, line);
}

}  // namespace fs_test
