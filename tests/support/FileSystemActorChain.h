// The file-system actor as a kelsum client hosts it, for the tests of its
// operations: a started FileSystemActor "FileSystem" over the whole real
// chain of one client (FileStoreChain: the client metadata store on LMDB
// synchronised with the hub for tests, the file store, the data cache and the
// S3 server of the tests), serving either the kelsum's administrator (the
// share of the root) or a regular user who holds only the shares a test hands
// out. Further clients of the same kelsum (own directory, own node number,
// same hub and bucket) come from the same chain object; Sync moves what one
// wrote to another. The call helpers send their calls from the caller's
// thread, outside every actor, as the kelsum client's threads do, wait for
// them with the tests' bound and let every failure reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "CallableTestSupport.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Time/TimeSource.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Metadata/FileSystemPrefetcherConfig.h"

namespace chain_test {
class ChainPeers;
class FileStoreChain;
struct ExternalPeers;
}  // namespace chain_test

namespace TestHub {
struct HubOptions;
}  // namespace TestHub

namespace Auth {
struct CryptoCredentials;
}  // namespace Auth

class HostOS;

namespace fs_test {

using Path = boost::filesystem::path;

/// The block size of every chain made here: small, so that a few KiB span
/// several blocks.
constexpr uint64_t kBlockSize = 16384;

struct FsClientOptions {
  /// 0: the next node number from 3 on (1 and 2 are First's and Second's).
  NodeId node = 0;
  /// Absent: the administrator, holding the share of the root. Present: a
  /// regular user holding exactly these shares (see FileSystemActorChain::ShareOf).
  std::optional<ShareAccessList> shares;
  /// The actor's initial settings; empty makes it fetch its sections from
  /// the configuration manager at start.
  Config::SettingList settings;
  /// Local settings of the client's configuration manager, given before the
  /// actor starts (for example "FileSystem.MaxFsSize").
  Config::SettingList localSettings;
  /// 0: the kelsum client's limit, the block size times 2^31.
  uint64_t fileSizeLimit = 0;
  /// Makes the file-locking client the actor talks to, inside the client's
  /// actor system, before the actor; stopped after it. Unset: a client that
  /// takes no lock (every lock asked is refused, releases do nothing).
  std::function<ActorRef(chain_test::FileStoreChain& chain, NodeId node)> fileLocking;
  /// The kelsum's member logged in on the client before the actor starts, as
  /// the kelsum client has it: the client's own identity service
  /// "IdServiceActor", logged in at the web service for tests with the
  /// link's credentials, and the user session "UserSessionActor" over the
  /// client's metadata store, both handed to the actor. Every logged-in
  /// client of one chain is the same member, holding the same user key.
  bool loggedIn = false;
  /// The host layer the actor tells of changes; none when empty.
  std::shared_ptr<HostOS> hostOS;
  /// The limits of the actor's metadata fetches and of its sibling
  /// prefetcher, as the kelsum client reads them from the process's
  /// configuration ("prefetcher.limits.maxSiblings" ...).
  FileSystemPrefetcherConfig prefetcher;
  /// Makes the actor that serves the user session to the actor, inside the
  /// client's actor system, before the actor; stopped after it. Unset: the
  /// actor has no user session.
  std::function<ActorRef(chain_test::FileStoreChain& chain)> userSession;
  /// The clocks the actor stamps the user's activity with; null: the
  /// machine's.
  TimeSourcePtr time;
  /// Hands the actor a telemetry client over the client's metadata store,
  /// as the kelsum client does, which the lock audit asks for the holders'
  /// names; without it the actor has none.
  bool telemetry = false;
  /// The kelsum keeps the names this client makes in NFD
  /// (FileSystemContext::nfdNames); absent: as the kelsum client has it of
  /// a kelsum of the chain's format, from format 7 on.
  std::optional<bool> nfdNames;
};

/// One client of the kelsum with its started file-system actor. Calls come
/// from the test's thread and block until the actor answers, for the tests'
/// deadline at most: a call still unanswered then fails the test at the
/// caller's line (`file`, `line`), and the actor is stopped, so that a later
/// call fails at once (FinishRunnerCall).
class FsClient {
 public:
  /// Built and started by FileSystemActorChain::AddClient; stopped (the
  /// actor first, then the chain) by the destructor.
  /// `login` (the link's credentials of the member) is set when the
  /// options ask for a logged-in client. A start that is late fails the
  /// test at `file`, `line`.
  FsClient(chain_test::ChainPeers& peers, const Path& directory, NodeId node, ShareAccessList shares,
           const FsClientOptions& options, const Auth::CryptoCredentials* login = nullptr,
           const char* file = __builtin_FILE(), int line = __builtin_LINE());
  ~FsClient();
  FsClient(const FsClient&) = delete;
  FsClient& operator=(const FsClient&) = delete;

  /// "FileSystem".
  ActorRef Actor() const;
  /// The user session handed to the actor; empty without one.
  ActorRef UserSession() const;
  chain_test::FileStoreChain& Chain();
  NodeId Node() const;
  const ShareAccessList& Shares() const;

  /// What Read, Write and SetEndOfFileById take for a handle.
  static FileContext ContextOf(const FileHandle& handle);

  // ---- Typed calls on the actor ------------------------------------------------------------------
  FileHandle Create(const Path& path, const FileSystem::LockingOptions& locking = {},
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());
  FileHandle CreateDir(const Path& path, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  FileHandle CreateLink(const Path& path, const Path& target, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());
  FileHandle Open(const Path& path, DesiredAccess::Type access, bool create = false,
                  const FileSystem::LockingOptions& locking = {}, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
  void Close(const FileHandle& handle, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void Write(const FileHandle& handle, uint64_t offset, const std::string& data, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());
  /// Up to `length` bytes from `offset`: as many as the actor reports read.
  std::string Read(const FileHandle& handle, uint64_t offset, uint64_t length, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
  void SetEndOfFile(const FileHandle& handle, uint64_t size, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  void SetEndOfFile(const Path& path, uint64_t size, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  void Flush(const FileHandle& handle, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void FlushAll(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Opens the file for reading, reads it whole and closes it.
  std::string ReadFile(const Path& path, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Creates the file, writes `data` at 0 and closes it; returns the handle
  /// it was written through.
  FileHandle WriteFile(const Path& path, const std::string& data, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE());

  /// Any call of the FileSystem interface (`method`, a member of it) on the
  /// actor, sent and waited for as the typed calls above are; a late one is
  /// told at this helper's line.
  template <typename Method, typename... Args>
  auto Call(Method method, Args&&... args) {
    return Finish(MakeExternalCall(0, ActorSlot(), method, std::forward<Args>(args)...), ActorSlot(),
                  __builtin_FILE(), __builtin_LINE());
  }

  /// A call that comes back only after every message told to the actor
  /// before it (the lowest priority goes last).
  void Probe(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Probes until the remote updates the actor took are processed and the
  /// host was told what they raised, as the actor's performance record
  /// shows its queues; false when they still hold something once the tests'
  /// deadline has passed.
  bool Settle(const char* file = __builtin_FILE(), int line = __builtin_LINE());

 private:
  struct State;
  void StartActor(const char* file, int line);
  void StopActor();
  void LogIn(const Auth::CryptoCredentials& credentials, const char* file, int line);
  /// Waits for `call`, sent to `actor` of the client's system, with the
  /// tests' bound; when it is late, `actor` is the one stopped and cleared.
  template <typename R>
  R Finish(std::future<R> call, ActorRef& actor, const char* file, int line) {
    return callable_test::FinishRunnerCall(std::move(call), System(), actor, file, line);
  }
  /// The system of the client's actors.
  ActorSystem& System();
  /// The file-system actor's reference, which a late call clears.
  ActorRef& ActorSlot();

  std::unique_ptr<State> state_;
};

/// The share of the root an administrator holds, with fresh keys: the
/// kelsum's root share of a FileSystemActorChain. Sets up the process as
/// the chain does (its root's id follows the kelsum's format).
ShareAccess NewRootShare();

/// The peers (S3 server, hub for tests), a temporary directory and the
/// clients of one kelsum; destroyed clients first.
class FileSystemActorChain {
 public:
  /// Sets up the process (the newest kelsum format, kBlockSize) and starts
  /// the peers; no client exists yet.
  FileSystemActorChain();
  /// As above, with the hub's options changed by `adjustHub` before it
  /// starts.
  explicit FileSystemActorChain(const std::function<void(TestHub::HubOptions&)>& adjustHub);
  /// The clients of a kelsum whose peers run elsewhere, each client's
  /// directory "client<node>" below `clientsDirectory` and the root's share
  /// `root`: a process started again over the same values meets the
  /// kelsum and the clients' own files as the one before left them.
  FileSystemActorChain(const chain_test::ExternalPeers& peers, const Path& clientsDirectory,
                       const ShareAccess& root);
  ~FileSystemActorChain();
  FileSystemActorChain(const FileSystemActorChain&) = delete;
  FileSystemActorChain& operator=(const FileSystemActorChain&) = delete;

  /// False when the S3 server did not start (it is installed by ./dev deps).
  bool Ready() const;
  chain_test::ChainPeers& Peers();

  /// The administrator's client of node 1, made at the first call.
  FsClient& First(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// The administrator's client of node 2, made at the first call.
  FsClient& Second(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// A further client: its own directory and node number.
  FsClient& AddClient(const FsClientOptions& options = {}, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());
  /// AddClient for a regular user who holds exactly `shares`.
  FsClient& AddUser(const ShareAccessList& shares, const char* file = __builtin_FILE(), int line = __builtin_LINE());

  /// The share of the root that every administrator's client holds.
  const ShareAccess& RootShare() const;
  /// The share of the directory at `path` (as the first client resolves it)
  /// for a regular user with `permissions`: its keys derived from the root's
  /// as access management derives them.
  ShareAccess ShareOf(const Path& path, const Permissions& permissions, const std::string& name = "share",
                      const char* file = __builtin_FILE(), int line = __builtin_LINE());

  /// Stores an entry called `name` in the directory at `dir` (as `client`
  /// resolves it) straight in `client`'s metadata, through a metadata
  /// manager of the kelsum's format on a node of its own, as another client
  /// (an older version, another program) stores one, past the name rules of
  /// this one: its file node first, then its records. Returns its key.
  EntryKey StoreForeignEntry(FsClient& client, const Path& dir, const std::string& name, FsEntry::Type type);

  /// What `from` wrote reaches `to`: `from`'s dirty data goes to the bucket
  /// and its metadata to the hub, and `to` takes the hub's changes and has
  /// applied their invalidations.
  void Sync(FsClient& from, FsClient& to, const char* file = __builtin_FILE(), int line = __builtin_LINE());

 private:
  /// The link's credentials of the member every logged-in client is.
  const Auth::CryptoCredentials& MemberLogin();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fs_test
