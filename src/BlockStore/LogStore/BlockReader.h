// Turns the block layouts of one Get into object-storage reads: one read per
// block, never joined with a neighbour nor split, all sent before any is
// awaited so that they run in parallel below. A block with an object of its
// own is read as stored (aux area and data) from the kelsum's bucket; a block
// of a file behind a base pointer is read from the external object (a single
// object whose URL is sealed with the common configuration key, or an HTTP
// URL sealed with the request's key) into the data area behind a fresh,
// zeroed aux area.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/PromiseMessage.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/IOStatsUpdater.h"
#include "BlockStore/LogStore/BlockLayout.h"
#include "Common/Buffers/MemRange.h"
#include "Crypto/AESCrypto.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "Platform/SecureString.h"

namespace Config {
class CommonConfigKeyHelper;
}

namespace BlockStore {

/// Where one read of a Get's plan goes to, and what the stages below told of
/// it through the read options.
struct BlockReadRecord {
  enum Source : uint8_t { ObjectStorage = 0, SingleObject = 1, Http = 2 };

  uint8_t source = ObjectStorage;
  bool firstResultFlag = false;
  bool secondResultFlag = false;
};

/// The plan of one Get, on the Get flow's stack. Entry i of futures,
/// buffers, blocks and reads belongs to the same read. The stages below
/// write into the buffers and the read records until the futures answer:
/// the plan must outlive every future it holds.
struct GetDataContext {
  GetDataContext(const RequestLayout* requestLayout, const GetObjectOptions* readOptions, const SecureString* key)
      : layout(requestLayout), options(readOptions), cryptoKey(key) {}

  const RequestLayout* layout;
  /// Only the retry strategy and the second option byte are used.
  const GetObjectOptions* options;
  const SecureString* cryptoKey;
  std::vector<std::shared_ptr<Future<MemRange>>> futures;
  std::vector<std::shared_ptr<BasicMutableBuffer>> buffers;
  std::vector<std::shared_ptr<Block>> blocks;
  /// A deque: the stages below hold pointers to its flags while earlier
  /// reads are in flight, so adding a record must not move the others.
  std::deque<BlockReadRecord> reads;
};

struct BlockReaderSettings {
  std::string bucketName;
  std::string objectPrefix;
  /// Told the length of every read sent.
  std::function<void(uint64_t)> onBytesScheduled;
  /// The stage below the log store: it answers ObjectStore and
  /// HttpObjectStore calls.
  ActorRef objectStore;
  /// From kelsum format version 9 on; needed for single-object pointers.
  std::unique_ptr<Config::CommonConfigKeyHelper> commonConfigKeyHelper;
};

/// Built by the log store at start; used on its actor inside resumable
/// calls, never suspends; nothing in it changes after construction.
class BlockReader {
 public:
  explicit BlockReader(BlockReaderSettings&& settings);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  /// Sends at most one read and records it in the plan; a layout without
  /// an object in a file without a base pointer adds nothing. A URL that
  /// cannot be had fails before anything is recorded
  /// (UnsupportedLayoutFeatureException "Unknown base pointer type: 255",
  /// CryptoException "Missing crypto key", InvalidStateException "Common
  /// config key is missing!", the cipher's errors).
  void ScheduleRead(const BlockLayout& layout, GetDataContext* context) const;
  /// The plain URL of an HTTP pointer: its first 12 bytes are the IV, the
  /// rest the sealed URL.
  std::string DecryptHttpUrl(const ObjectLayout::HttpPointer& pointer, const SecureString& key) const;

 private:
  std::string SingleObjectUrl(const ObjectLayout::SingleObjectPointer& pointer) const;
  void ReadObject(const BlockLayout& layout, GetDataContext* context) const;
  void ReadExternal(const BlockLayout& layout, uint8_t source, const std::string& url,
                    const std::optional<std::string>& checksum, GetDataContext* context) const;
  GetObjectOptions OptionsFor(const GetDataContext& context, BlockReadRecord* record) const;

  // Set in the constructor, then read-only.
  std::string bucketName_;
  std::string objectPrefix_;
  std::function<void(uint64_t)> onBytesScheduled_;
  ActorRef objectStore_;
  std::unique_ptr<Config::CommonConfigKeyHelper> commonConfigKeyHelper_;
  AESCrypto urlCipher_;
};

/// The statistics of a Get's block reads: reads of the kelsum's object
/// storage; reads behind single-object and HTTP pointers; HTTP reads alone.
struct BlockReadCounters {
  IORequestCounters objectStorage;
  IORequestCounters pointer;
  IORequestCounters http;

  /// One read that answered `bytes` bytes.
  void Add(const BlockReadRecord& record, uint64_t bytes);
  void Report(IOStatsUpdater* stats) const;
};

/// Awaits every read of the plan (also past a failure: the stages below
/// write into the plan until they answer), reports the reads that answered
/// to `stats`, then throws the first failure, or hands back the blocks in
/// plan order. A read that answered fewer bytes than its block's layout
/// holds fails as a damaged layout (BrokenLayoutException "The block's
/// object is shorter than its layout"). Inside a resumable actor's call
/// only.
std::vector<Block> CompleteBlockReads(GetDataContext* plan, IOStatsUpdater* stats);

}  // namespace BlockStore
