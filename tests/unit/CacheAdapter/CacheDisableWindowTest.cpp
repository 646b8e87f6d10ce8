// A disable saves the page index's totals, then closes the data file, which
// parks the actor: changes of the index sent in that window (an immediate
// invalidation, a drop, an unpin) must not commit, or the next open trusts
// totals that no longer match the pages, and a dirty-byte total left above 0
// makes every later flush fail.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "DevSupport/DebugPoint.h"
#include "DevSupport/DebugPointManager.h"
#include "ScopedDebugPoints.h"
#include "TestDeadline.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;
using BlockStore::CacheStatistics;

const FileId kFile(13, 1);

// Sends the test's call the first time the armed point fires, from the
// actor's own thread: the call waits in the mailbox until the actor parks.
class SendDuringClose : public DebugAction {
 public:
  static constexpr const char* kName = "SendToTheCacheDuringItsClose";
  SendDuringClose() : DebugAction(kName) {}
  static std::function<std::future<void>()>& Send() {
    static std::function<std::future<void>()> send;
    return send;
  }
  static std::optional<std::future<void>>& Sent() {
    static std::optional<std::future<void>> sent;
    return sent;
  }

 protected:
  void DoFire() override { Sent().emplace(Send()()); }
};

class CacheDisableWindowTest : public AdapterFixture {
 public:
  CacheDisableWindowTest() {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    static const bool registered = DebugPointManager::Instance().RegisterAction(std::make_shared<SendDuringClose>());
    (void)registered;
  }

  const ActorRef& Adapter() const { return adapter_; }
  uint64_t Counter(size_t index) {
    return CallExternal(0, adapter_, &CacheControl::GetCachePerformance).counters[index];
  }
};

TEST_F(CacheDisableWindowTest, ChangesSentWhileADisableClosesTheIndexDoNotCommit) {
  struct Change {
    const char* name;
    std::function<std::future<void>(const ActorRef&)> send;
    // Run once more after the next enable: the totals then reach what the
    // pages hold.
    std::function<void(CacheDisableWindowTest&)> again;
  };
  const auto unpinned = [](CacheDisableWindowTest& t) {
    CallExternal(0, t.Adapter(), &CacheControl::Unpin, kFile);
    EXPECT_EQ(t.Counter(CacheStatistics::kPinnedPages), 0u);
  };
  const std::vector<Change> changes = {
      {"immediate invalidation",
       [](const ActorRef& adapter) {
         return MakeExternalCall(0, adapter, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
                                 BlockStore::Interval<unsigned int>{0, 1}, true);
       },
       [](CacheDisableWindowTest&) {}},
      {"drop", [](const ActorRef& adapter) { return MakeExternalCall(0, adapter, &CacheControl::DropCache); },
       [](CacheDisableWindowTest& t) {
         CallExternal(0, t.Adapter(), &CacheControl::DropCache);
         // The clean pages are gone: the dirty one is all that is cached.
         EXPECT_EQ(t.Counter(CacheStatistics::kCachedBytes), t.Counter(CacheStatistics::kDirtyBytes));
       }},
      {"unpin", [](const ActorRef& adapter) { return MakeExternalCall(0, adapter, &CacheControl::Unpin, kFile); },
       unpinned},
      {"unpin all", [](const ActorRef& adapter) { return MakeExternalCall(0, adapter, &CacheControl::UnpinAll); },
       unpinned},
  };
  MakeAdapter();
  StartWithFileStore();
  CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
  EnsureFile(kFile);
  uint32_t block = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string text = std::string("dirty before the ") + change.name;
    // Block 0 is the one the invalidation names; the blocks written before
    // are clean by now, uploaded. The unpins have a pinned page to unpin.
    const bool pin = std::string(change.name).starts_with("unpin");
    BlockStore::PutRequest put = MakePut(kFile, {text}, block, (block + 1) * kBlockSize);
    if (pin) {
      put.flags |= BlockStore::PutRequest::kPin;
    }
    PutThrough(adapter_, &put);
    const uint64_t dirtyBytes = Counter(CacheStatistics::kDirtyBytes);
    ASSERT_GT(dirtyBytes, 0u);
    ASSERT_EQ(Counter(CacheStatistics::kPinnedPages) > 0, pin);
    {
      ScopedDebugPoints points;
      SendDuringClose::Sent().reset();
      SendDuringClose::Send() = [this, &change] { return change.send(adapter_); };
      points.Arm("Cache.Close.TotalsSaved", SendDuringClose::kName);
      CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
    }
    ASSERT_TRUE(SendDuringClose::Sent().has_value());
    std::future<void>& sent = *SendDuringClose::Sent();
    ASSERT_EQ(sent.wait_for(test_support::kDeadline), std::future_status::ready);
    try {
      sent.get();
    } catch (const CacheStoppedException&) {
      // Refused: the disable had begun.
    }

    CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
    EXPECT_EQ(Counter(CacheStatistics::kDirtyBytes), dirtyBytes);
    EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
    change.again(*this);
    // The dirty total matches the pages: a flush writes the page back and
    // leaves no dirty byte.
    CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
    CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
    CallExternal(0, adapter_, &CacheControl::FlushCache);
    EXPECT_EQ(Counter(CacheStatistics::kDirtyBytes), 0u);
    const std::vector<BlockStore::Block> below = GetThrough(log_, kFile, block + 1);
    ASSERT_EQ(below.size(), block + 1);
    EXPECT_EQ(TextOf(below[block]), text);
    ++block;
  }
}

}  // namespace
}  // namespace adapter_test
