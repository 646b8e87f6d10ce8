// Healing of objects that kelsum format 7 wrote in layout 2 (wide versions
// where later readers expect narrow ones): the read of a descriptor that does
// not parse rewrites such an object in layout 3 under its own name, keeps its
// descriptor region's length and its data bytes, and hands the descriptor on.
// Objects healing does not apply to are left exactly as they are.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"
#include "BlockStore/LogStore/Writer/LayoutHealHelper.h"
#include "Common/Exceptions.h"
#include "LogStoreTestSupport.h"

namespace {

using logstore_test::LogStoreFixture;
using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

const FileId kFile(300, 9);

struct Built {
  boost::uuids::uuid physId{};
  std::string bytes;
  Descriptor descriptor;
  Pointer root;
};

/// One block object: a level-1 descriptor whose slot 0 holds the block.
/// `kelsum` and `keyStack` choose the layout version and the Version width;
/// `offsetShift` moves the data pointer's offset off the data region. With
/// `shared`, the leaf is a copy-on-write one: slot 0 shares that older
/// block of another object and the object's own block, a short tail, sits
/// in slot 1.
Built BuildObject(KelsumVersion kelsum, KeyStackVersion keyStack, int offsetShift, uint8_t seed,
                  const std::optional<Pointer>& shared = std::nullopt) {
  const KeyStackVersion saved = CurrentKeyStackVersion();
  CurrentKeyStackVersion() = keyStack;
  Built built;
  built.physId.data[0] = seed;
  built.physId.data[15] = 0x42;
  const std::string stored(BlockStore::BlockBuffer::kAuxBufferSize + 10, 'h');
  const uint32_t own = shared ? 1 : 0;
  Descriptor probe(1, kFile, 0);
  if (shared) {
    probe.SetPointer(0, *shared);
  }
  probe.SetPointer(own, Pointer::MakeData(built.physId, {0, 0}, Version(9, 0x123456789)));
  const uint32_t dataOffset = static_cast<uint32_t>(32 + probe.GetSerializedSize());
  built.descriptor = probe;
  built.descriptor.SetPointer(own,
                              Pointer::MakeData(built.physId,
                                                {static_cast<uint32_t>(static_cast<int>(dataOffset) + offsetShift),
                                                 static_cast<uint32_t>(stored.size())},
                                                Version(9, 0x123456789)));
  MutableBuffer buffer;
  const size_t end = ObjectLayout::ObjectSerializer::Serialize(
      ObjectLayout::SerializationContext(kelsum), {built.descriptor},
      std::vector<MemRange>{MemRange(stored.data(), stored.size())}, &buffer, 0, nullptr);
  built.bytes.assign(buffer.Data(), end);
  built.root = Pointer::MakeDescriptor(built.physId, {0, dataOffset}, Version(9, 7));
  CurrentKeyStackVersion() = saved;
  return built;
}

/// A full block written earlier into another object, far further in than
/// a short tail's object reaches.
Pointer SharedFullBlock() {
  boost::uuids::uuid older{};
  older.data[0] = 0x77;
  return Pointer::MakeData(older, {4096, 1 << 20}, Version(9, 0x123456000));
}

class LayoutHealTest : public LogStoreFixture {
 protected:
  void SetUp() override { Start(); }

  void Store(const Built& built) {
    CallExternal(0, objects_, &ObjectStore::PutObject, bucket_, BlockStore::MakeObjectName(built.physId, prefix_),
                 MemRange(built.bytes.data(), built.bytes.size()), ObjectStoreRetryStrategy::NoRetry);
  }

  /// The descriptor the layout reader gets for the root, with or without
  /// the V2-to-V3 strategy.
  Descriptor ReadDescriptor(const Pointer& root, bool heal) {
    Descriptor descriptor;
    RunInActor([&] {
      AwaitingObjectStore accessor(objects_);
      BlockStore::Layout::ManagerContext context = CollectionContext(&accessor);
      if (heal) {
        context.healingStrategy = BlockStore::CreateObjectLayoutV2ToV3Upgrader();
      }
      descriptor = BlockStore::LayoutReadHelper::GetDescriptor(root, &context, ObjectStoreRetryStrategy::NoRetry);
    });
    return descriptor;
  }
};

TEST_F(LayoutHealTest, AFormat7Layout2ObjectIsRewrittenInLayout3WithItsBytesInPlace) {
  struct Case {
    const char* name;
    Built built;
  };
  // A copy-on-write leaf shares the full block an older object holds, far
  // further in than the leaf's own object reaches: only its own pointers
  // say how much of it there is to read.
  const Case cases[] = {
      {"a leaf of its own blocks", BuildObject(KelsumVersion::V7, KeyStackV3, 0, 1)},
      {"a leaf that shares an older block", BuildObject(KelsumVersion::V7, KeyStackV3, 0, 6, SharedFullBlock())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built& built = c.built;
    Store(built);
    cache_.Clear();
    EXPECT_TRUE(ReadDescriptor(built.root, false).IsEmpty()) << "no strategy, no healing";
    EXPECT_EQ(ReadBytes(BlockStore::MakeObjectName(built.physId, prefix_)), built.bytes);

    cache_.Clear();
    EXPECT_EQ(ReadDescriptor(built.root, true), built.descriptor);
    const std::string healed = ReadBytes(BlockStore::MakeObjectName(built.physId, prefix_));
    ASSERT_EQ(healed.size(), built.bytes.size());
    ObjectLayout::ObjectSerializer::ObjectHeader header;
    ObjectLayout::ObjectSerializer::Deserialize(MemRange(healed.data(), healed.size()), &header, 0);
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.dataOffset, built.root.descr.headerSize);
    EXPECT_EQ(healed.substr(header.dataOffset), built.bytes.substr(header.dataOffset)) << "the data stays in place";
    // Every later reader parses it with the current context.
    EXPECT_EQ(ReadStored(built.physId).descriptors,
              (ObjectLayout::ObjectSerializer::LayoutDescriptors{built.descriptor}));
  }
}

TEST_F(LayoutHealTest, ObjectsHealingDoesNotApplyToAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    Built built;
    bool readable;
  };
  Built damaged = BuildObject(KelsumVersion::V11, KeyStackV3, 0, 3);
  damaged.bytes[40] ^= 0x01;  // inside the descriptor region: the MD5 no longer matches
  const std::vector<Case> cases = {
      {"layout 2 with narrow versions parses as it is", BuildObject(KelsumVersion::V6, KeyStackV2, 0, 2), true},
      {"layout 3 with a damaged descriptor region", damaged, false},
      {"a block pointer that starts before the data region", BuildObject(KelsumVersion::V7, KeyStackV3, -1, 4),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.built);
    cache_.Clear();
    const Descriptor read = ReadDescriptor(c.built.root, true);
    EXPECT_EQ(!read.IsEmpty(), c.readable);
    EXPECT_EQ(ReadBytes(BlockStore::MakeObjectName(c.built.physId, prefix_)), c.built.bytes) << "rewritten";
  }
}

}  // namespace

namespace {

TEST_F(LayoutHealTest, OnlyTheLogStoreOfAKelsumMigratedFromFormat7HealsWhatItReads) {
  const Built built = BuildObject(KelsumVersion::V7, KeyStackV3, 0, 5);
  Store(built);
  EnsureFile(kFile);
  RunInActor([&] { manager_->SetLayoutRoot(kFile, built.root); });
  const auto readVersion = [this] {
    BlockStore::BlockVersionRequest request;
    request.id = kFile;
    request.entries.push_back({0, Version()});
    CallExternal(0, log_, &BlockStore::BlockStoreAux::GetBlockVersions, &request);
    return request.entries[0].version;
  };
  const std::vector<std::optional<uint32_t>> others = {std::nullopt, 0, 6, 8, 11};
  for (const std::optional<uint32_t>& initial : others) {
    SCOPED_TRACE(initial ? std::to_string(*initial) : std::string("no setting"));
    settings_->Set(initial ? Config::SettingList{Config::Setting("FsMigration.InitialFSVersion", *initial)}
                           : Config::SettingList{});
    StartLogStore(objects_);
    EXPECT_THROW(readVersion(), BrokenLayoutException);
    EXPECT_EQ(ReadBytes(BlockStore::MakeObjectName(built.physId, prefix_)), built.bytes) << "rewritten";
  }

  settings_->Set({Config::Setting("FsMigration.InitialFSVersion", uint32_t{7})});
  StartLogStore(objects_);
  EXPECT_EQ(readVersion(), built.descriptor.Pointers().front().ver);
  const std::string healed = ReadBytes(BlockStore::MakeObjectName(built.physId, prefix_));
  ObjectLayout::ObjectSerializer::ObjectHeader header;
  ObjectLayout::ObjectSerializer::Deserialize(MemRange(healed.data(), healed.size()), &header, 0);
  EXPECT_EQ(header.version, 3u);
}

}  // namespace

namespace {

TEST_F(LayoutHealTest, AMigratedKelsumsFileWhoseTailSharesAnOlderBlockHasBothBlocksRead) {
  const Built built = BuildObject(KelsumVersion::V7, KeyStackV3, 0, 8, SharedFullBlock());
  Store(built);
  EnsureFile(kFile);
  RunInActor([&] { manager_->SetLayoutRoot(kFile, built.root); });
  settings_->Set({Config::Setting("FsMigration.InitialFSVersion", uint32_t{7})});
  StartLogStore(objects_);
  BlockStore::BlockVersionRequest request;
  request.id = kFile;
  request.entries.push_back({0, Version()});
  request.entries.push_back({1, Version()});
  CallExternal(0, log_, &BlockStore::BlockStoreAux::GetBlockVersions, &request);
  EXPECT_EQ(request.entries[0].version, SharedFullBlock().ver) << "the shared full block";
  EXPECT_EQ(request.entries[1].version, built.descriptor.GetPointer(1).ver) << "the object's own tail";
}

}  // namespace
