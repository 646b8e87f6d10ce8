/*
 * Checks the in-memory layout state that passes between overlapping operations, along with the
 * descriptor cache and object naming. One state hands its root, added descriptors and markers back
 * to an earlier operation, or passes its root and pending descriptors on to a newer one. The
 * pending map is reached through a pointer that both sides share after inheriting, so an addition
 * or a release on one side shows on the other. Nothing here needs a store or an actor.
 */
#include <memory>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/LogStore/ObjectName.h"

namespace BlockStore {
namespace {

boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  id.data[15] = seed;
  return id;
}

// The start block doubles as a tag: when two descriptors compete for one key, StartBlockId() tells
// which one survived.
std::shared_ptr<const ObjectLayout::Descriptor> Leaf(uint32_t start) {
  return std::make_shared<const ObjectLayout::Descriptor>(1, Version(1, 1), start);
}

// Equal seeds give equal pointers, so a second Data(1) finds the marker stored under the first.
ObjectLayout::Pointer Data(uint8_t seed) {
  return ObjectLayout::Pointer::MakeData(Id(seed), {1, 2}, Version(1, seed));
}

TEST(PendingLayoutTest, TransferKeepsThePreviousEntriesAndAddsTheRest) {
  PendingLayout previous;
  const auto kept = Leaf(0);
  previous.addedDescriptors[{Id(1), 0}] = kept;
  previous.gcMarkers[Data(1)] = FileId(1, 1);

  PendingLayout later;
  later.rootPointer = ObjectLayout::Pointer::MakeDescriptor(Id(9), {0, 90}, Version());
  // Collides with the key that `previous` already holds, while {Id(2), 3} is new to it; the
  // markers below repeat this split with Data(1) and Data(2).
  later.addedDescriptors[{Id(1), 0}] = Leaf(128);
  later.addedDescriptors[{Id(2), 3}] = Leaf(256);
  later.gcMarkers[Data(1)] = FileId(2, 2);
  later.gcMarkers[Data(2)] = FileId(3, 3);
  (*later.pendingDescriptors)[{Id(7), 0}] = Leaf(0);

  later.TransferToPreviousOperation(previous);
  EXPECT_EQ(previous.rootPointer, later.rootPointer);
  ASSERT_EQ(previous.addedDescriptors.size(), 2u);
  // Compares the pointers themselves, so even an equal copy put in place of `kept` would fail.
  EXPECT_EQ(previous.addedDescriptors.at({Id(1), 0}), kept);
  EXPECT_EQ(previous.addedDescriptors.at({Id(2), 3})->StartBlockId(), 256u);
  ASSERT_EQ(previous.gcMarkers.size(), 2u);
  EXPECT_EQ(previous.gcMarkers.at(Data(1)), FileId(1, 1));
  EXPECT_EQ(previous.gcMarkers.at(Data(2)), FileId(3, 3));
  // Pending descriptors are not part of the transfer, although `later` has one.
  EXPECT_TRUE(previous.pendingDescriptors->empty());
  // The handing-over state is left as it was.
  EXPECT_EQ(later.addedDescriptors.size(), 2u);
  EXPECT_EQ(later.gcMarkers.size(), 2u);
}

TEST(PendingLayoutTest, InheritGivesRootAndDescriptorsButNoMarkers) {
  PendingLayout preceding;
  preceding.rootPointer = ObjectLayout::Pointer::MakeDescriptor(Id(4), {1, 70}, Version());
  (*preceding.pendingDescriptors)[{Id(1), 0}] = Leaf(0);
  // AddDescriptor records the key as added and as pending, but block 0 is already pending under
  // this key, so 128 does not replace it there.
  preceding.AddDescriptor({Id(1), 0}, Leaf(128));
  preceding.AddDescriptor({Id(2), 0}, Leaf(256));
  preceding.gcMarkers[Data(1)] = FileId(1, 1);

  PendingLayout fresh;
  preceding.InheritFromPreviousOperation(fresh);
  EXPECT_EQ(fresh.rootPointer, preceding.rootPointer);
  ASSERT_EQ(fresh.pendingDescriptors->size(), 2u);
  // A key already pending keeps its descriptor.
  EXPECT_EQ(fresh.FindPending({Id(1), 0})->StartBlockId(), 0u);
  EXPECT_EQ(fresh.FindPending({Id(2), 0})->StartBlockId(), 256u);
  EXPECT_EQ(fresh.FindPending({Id(3), 0}), nullptr);
  EXPECT_TRUE(fresh.addedDescriptors.empty());
  EXPECT_TRUE(fresh.gcMarkers.empty());

  // What an operation started later adds is pending for the earlier ones
  // too (immutable, as object storage holds it), and the commit of the
  // earlier one ends the pending of what it added, not of the rest.
  fresh.AddDescriptor({Id(3), 0}, Leaf(512));
  EXPECT_EQ(preceding.FindPending({Id(3), 0})->StartBlockId(), 512u);
  // Removes the keys {Id(1), 0} and {Id(2), 0} from the shared pending map; {Id(3), 0} was added
  // by `fresh` and stays.
  preceding.ReleaseCommitted();
  EXPECT_TRUE(preceding.addedDescriptors.empty());
  EXPECT_TRUE(preceding.pendingDescriptors->empty());
  EXPECT_EQ(preceding.rootPointer.type, ObjectLayout::Pointer::Uninitialized);
  EXPECT_EQ(fresh.FindPending({Id(2), 0}), nullptr);
  EXPECT_EQ(fresh.FindPending({Id(1), 0}), nullptr);
  EXPECT_EQ(fresh.FindPending({Id(3), 0})->StartBlockId(), 512u);
}

TEST(DescriptorCacheTest, DropsTheLeastRecentlyUsedPastItsCapacity) {
  DescriptorCache cache(kDescriptorCacheCapacity);
  for (uint32_t i = 0; i < kDescriptorCacheCapacity; ++i) {
    cache.Put({Id(1), i}, ObjectLayout::Descriptor(1, Version(), 0));
  }
  // The lookup itself refreshes the entry, which leaves index 1 as the oldest and the one the next
  // Put drops.
  ASSERT_NE(cache.Find({Id(1), 0}), nullptr);  // now the most recent
  cache.Put({Id(2), 0}, ObjectLayout::Descriptor(1, Version(), 0));
  EXPECT_EQ(cache.Size(), kDescriptorCacheCapacity);
  EXPECT_NE(cache.Find({Id(1), 0}), nullptr);
  EXPECT_EQ(cache.Find({Id(1), 1}), nullptr);
  EXPECT_NE(cache.Find({Id(1), 2}), nullptr);
}

TEST(ObjectNameTest, UuidTextBehindThePrefix) {
  boost::uuids::uuid id{};
  id.data[0] = 0xAB;
  id.data[15] = 0x01;
  // Bytes print in array order as lowercase hex, so data[0] leads the text and data[15] ends it.
  EXPECT_EQ(MakeObjectName(id, ""), "ab000000-0000-0000-0000-000000000001");
  EXPECT_EQ(MakeObjectName(id, "kelsum"), "kelsum/ab000000-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace BlockStore
