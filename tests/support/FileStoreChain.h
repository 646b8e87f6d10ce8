// The whole block path under the file store, as a kelsum client builds it,
// for tests, benchmarks and the demo: the file-store actor (with its
// prefetcher and memory cache) over the compressor, the crypto store, the
// data cache "DataCache" over a real cache directory, the log store, the
// object-store scheduler, the router and the S3 store on the S3 server of the
// tests, each an actor of the client's own actor system, the stages taking
// their settings from a real client configuration manager
// "ClientConfigManager". Metadata lives in a client metadata store on LMDB
// that synchronises with the hub for tests. Several clients share one bucket
// and one hub through the peers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "KeyStore/Common/TupleRange.h"
#include "Platform/SecureString.h"

class ActorSystem;
struct FileMetadata;

namespace TestHub {
struct HubOptions;
}  // namespace TestHub

namespace chain_test {

/// The process-wide choices every chain of the process shares, made before
/// the first chain: the kelsum format (the newest) and its key stack, once,
/// and the size of a block, which the chains made from then on use (as the
/// other tests of a program may set it for theirs).
void SetUpChainProcess(uint64_t blockSize);

/// Peers that run elsewhere: the hub program in a process of its own and
/// an S3 server another process started, as a client process that is
/// killed and started again meets them.
struct ExternalPeers {
  /// The hub's CA certificate and port; it serves the kelsum
  /// "00112233-4455-6677-8899-aabbccddeeff".
  std::string hubCaPem;
  uint16_t hubPort = 0;
  /// Where the clients' metadata stores live: a node started again over
  /// the same directory finds its own.
  boost::filesystem::path storeDirectory;
  /// "127.0.0.1:<port>" of the S3 server, and the bucket.
  std::string s3Endpoint;
  std::string bucket;
  /// Whether the bucket exists already.
  bool bucketMade = false;
};

/// The S3 server of the tests with one bucket, and the hub for tests serving
/// one kelsum, both started by the constructor and stopped by the
/// destructor, which must come after every chain over them.
class ChainPeers {
 public:
  /// `launcher` is the path of tests/support/s3rver/run.js; empty for the
  /// checkout this program was built from.
  explicit ChainPeers(const std::string& launcher = {});
  /// As above, with the hub's options changed by `adjustHub` before it
  /// starts (the locking service's clocks of the file-locking tests).
  ChainPeers(const std::string& launcher, const std::function<void(TestHub::HubOptions&)>& adjustHub);
  /// Starts nothing: reaches the peers `external` names.
  explicit ChainPeers(const ExternalPeers& external);
  ~ChainPeers();
  ChainPeers(const ChainPeers&) = delete;
  ChainPeers& operator=(const ChainPeers&) = delete;

  /// False when the S3 server did not start (it is installed by ./dev deps).
  bool Ready() const;
  /// "127.0.0.1:<port>" of the S3 server.
  std::string Endpoint() const;
  /// The bucket the chains write into; made by the first chain.
  const std::string& Bucket() const;
  /// A started client metadata store of `node` at the hub, synchronisation
  /// resumed; it lives as long as the peers.
  ActorRef AddMetaStore(NodeId node);
  /// The actor system of the metadata stores, whose transport reaches the
  /// hub, and the remote reference of one of the kelsum's hub services
  /// ("SnapshotService" ...): an actor that talks to a service lives there.
  ActorSystem& HubClientSystem();
  ActorRef HubService(const std::string& service);
  /// The requests that reached the hub's services so far; 0 for a hub that
  /// runs elsewhere.
  uint64_t HubRequestCount() const;
  /// The plain keys of the live records the hub's metadata store holds in
  /// the plain range, read on the hub itself; only for a hub these peers
  /// started.
  std::vector<Tuple> HubLiveKeys(const TupleRange& range) const;
  /// True for the first caller only: it makes the bucket.
  bool ClaimBucketCreation();
  /// Ends the S3 server; its data stays for StartObjectStore. Only for a
  /// server these peers started.
  void StopObjectStore();
  /// Starts the S3 server again on its port; false when it did not come up
  /// or runs elsewhere.
  bool StartObjectStore();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct ChainOptions {
  NodeId node = 1;
  /// The client directory: the configuration manager's local settings file
  /// and, below "k/<node>/cache", the data cache's files; made when missing.
  boost::filesystem::path directory;
  /// The data cache's "Enabled": 0 passes every block to the log store.
  bool cacheEnabled = true;
  /// The data cache's "Size" in MiB.
  uint32_t cacheSizeMiB = 256;
  /// The data cache's "UploadDelay": how long written pages stay dirty
  /// before the cache writes them back on its own. By default they wait for
  /// FlushToStorage, so that what the bucket holds follows the caller's
  /// calls alone.
  uint32_t uploadDelayMs = UINT32_MAX;
  /// Local settings given before any stage starts, after those above.
  Config::SettingList settings;
  /// The snapshot the log store and the file store serve; all ones for the
  /// live kelsum.
  uint32_t snapshotId = 0xFFFFFFFF;
  /// Global settings given before any stage starts, after the kelsum's
  /// object-store configuration: what a stage reads once at its start, such
  /// as the kelsum's common configuration key.
  Config::SettingList globalSettings;
  /// Definitions the configuration manager knows beside the chain's own,
  /// for the actors a test hosts next to the chain (the auditor's switch).
  Config::SettingDefinitionList definitions;
  /// Empty: the metadata store lives among the peers' hub clients. Else it
  /// is made in the chain's own actor system under this name, as the kelsum
  /// client registers its store ("GlobalKeystore"), so that what looks
  /// actors up by name finds it; below "meta" in the directory. Its proxy
  /// goes with the chain: a chain made again over the directory is the
  /// node started again.
  std::string metaStoreName;
};

/// One client's chain, built and started by the constructor (every stage
/// has answered a call once it returns) and stopped from the top by the
/// destructor. Calls of the helpers come from threads outside the actor
/// system and block until the chain answers, for the tests' deadline at
/// most: a call still unanswered then fails the test at the caller's line
/// (`file`, `line`), and the stage it waits for is stopped, so that a later
/// call to it fails at once (FinishRunnerCall); failures pass to the caller.
class FileStoreChain {
 public:
  /// A start that is late fails the test at `file`, `line`.
  FileStoreChain(ChainPeers& peers, const ChainOptions& options, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE());
  ~FileStoreChain();
  FileStoreChain(const FileStoreChain&) = delete;
  FileStoreChain& operator=(const FileStoreChain&) = delete;

  ActorSystem& System();
  /// "FileStore": FileStoreBase and FileNodeManagerBase.
  ActorRef FileStore() const;
  /// "DataCache": the block path, CacheControl and the rest of the cache.
  ActorRef DataCache() const;
  /// "LogStore".
  ActorRef LogStore() const;
  /// "ObjectScheduler", over the router.
  ActorRef Scheduler() const;
  /// "ObjectStore", the router over the S3 store.
  ActorRef Router() const;
  /// The client's metadata-store actor, and the actor system it lives in.
  ActorRef MetaStore() const;
  ActorSystem& MetaStoreSystem();
  /// "ClientConfigManager".
  ActorRef ConfigManager() const;
  /// The data cache's directory.
  boost::filesystem::path CacheDirectory() const;

  // ---- Through the file store ----------------------------------------------------------------
  /// The file's metadata record, as the file system makes it before the
  /// file's first write.
  void Create(const FileId& file, const char* at = __builtin_FILE(), int line = __builtin_LINE());
  void Write(const FileId& file, uint64_t offset, const std::string& data, const SecureString& key,
             const char* at = __builtin_FILE(), int line = __builtin_LINE());
  /// Up to `length` bytes from `offset`; fewer at the end of the file.
  std::string Read(const FileId& file, uint64_t offset, uint64_t length, const SecureString& key,
                   const char* at = __builtin_FILE(), int line = __builtin_LINE());
  void SetEndOfFile(const FileId& file, uint64_t size, const SecureString& key, const char* at = __builtin_FILE(),
                    int line = __builtin_LINE());
  /// The file's metadata; false when the file has none.
  bool Metadata(const FileId& file, FileMetadata* out, const char* at = __builtin_FILE(),
                int line = __builtin_LINE());

  // ---- Between the stages ------------------------------------------------------------------------
  /// Writes every dirty page of the data cache back into the log store, so
  /// that the bucket and the metadata store hold everything written.
  void FlushToStorage(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Pushes this client's metadata changes to the hub and takes the hub's.
  void Synchronize(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Returns once the data cache has applied the invalidations of the
  /// layout changes the last Synchronize took from the hub, and the file
  /// store has written again what a merge of them had it write.
  void AwaitInvalidations(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// Forgets what the file store keeps of the files (their blocks in the
  /// memory cache and their cached metadata), as the file system has it do
  /// when another client changed them.
  void ForgetFiles(const std::vector<FileId>& files, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
  /// Drops what the client holds of its changes of the files that the hub
  /// has not taken, as the file system does when the locks they were made
  /// under went first: the data cache's pages, then the file store's.
  void DiscardUnsentChanges(const std::vector<FileId>& files, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE());
  /// Drops the file store's memory cache of the files and the data cache's
  /// pages, so that the next reads come from the bucket. The data cache
  /// drops only pages it has written back: FlushToStorage first.
  void DropCaches(const std::vector<FileId>& files, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());

  /// An object of the bucket.
  struct Object {
    std::string key;
    uint64_t size = 0;
  };
  /// Every object of the bucket, listed through the router.
  std::vector<Object> BucketObjects(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  /// The bytes the router has read from the bucket so far.
  uint64_t BytesReadFromBucket(const char* file = __builtin_FILE(), int line = __builtin_LINE());

 private:
  struct State;
  void Build(ChainPeers& peers, const ChainOptions& options, const char* file, int line);
  /// Stops every stage that was made, from the top.
  void Stop();

  std::unique_ptr<State> state_;
};

}  // namespace chain_test
