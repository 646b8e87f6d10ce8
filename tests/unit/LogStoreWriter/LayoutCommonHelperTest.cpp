// The shared steps of the layout writers on a preparation context: adding
// descriptors links their parents inside the object, header sizes reach only
// pointers into the object, the consistency check names the first fault of
// an object's descriptors, and publication keeps what was published first.
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "ThrownBy.h"

namespace {

using BlockStore::Context;
using BlockStore::LayoutCommonHelper;
using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

// Serves both as the version that descriptors carry for their file and, wrapped in FileId, as the
// logical id of the contexts.
const Version kFile(4, 11);

// Ids with different seeds differ in their first byte, so equal seeds mean the same physical
// object throughout these tests.
boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  id.data[0] = seed;
  return id;
}

// Wires one preparation context to one pending layout. The context holds plain pointers to the
// other members, so they are declared before it and outlive it. GoogleTest builds a new fixture
// for each test, so nothing published in one test is pending in the next.
class LayoutCommonHelperTest : public ::testing::Test {
 protected:
  LayoutCommonHelperTest() {
    CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
    manager_.opId = 17;
    manager_.logger = &logger_;
    manager_.pendingLayout = &pending_;
    manager_.performance = &performance_;
    context_.managerContext = &manager_;
    context_.logicalId = FileId(kFile);
    context_.physId = Id(9);
  }

  Logger logger_{"LayoutCommonHelperTest"};
  BlockStore::PendingLayout pending_;
  BlockStore::LogStorePerformance performance_;
  BlockStore::Layout::ManagerContext manager_;
  Context context_;
};

TEST_F(LayoutCommonHelperTest, AChildAddedAfterItsParentIsLinkedAndHeaderSizesReachOnlyTheObject) {
  Descriptor parent(2, kFile, 0);
  // Slot 5 names descriptor 3 of object Id(1), not of the object being built (Id(9)), so its
  // header size of 999 has to survive the later update.
  parent.SetPointer(5, Pointer::MakeDescriptor(Id(1), {3, 999}, Version()));
  EXPECT_EQ(
      LayoutCommonHelper::PrepareDescriptor(parent, Pointer::MakeDescriptor(Id(1), {0, 1}, Version()), &context_),
      0);
  // A level-1 descriptor spans 128 blocks, so a child starting at block 128 belongs in slot 128 /
  // 128 = 1 of the level-2 parent.
  Descriptor child(1, kFile, 128);
  child.SetPointer(0, Pointer::MakeData(Id(2), {10, 10}, Version(4, 1)));
  // The result is the descriptor's index in the object: the parent got 0 and the child gets 1,
  // which is the index the parent's slot then holds.
  EXPECT_EQ(LayoutCommonHelper::PrepareDescriptor(child, Pointer(), &context_), 1);
  EXPECT_EQ(context_.descriptors[0].GetPointer(1), Pointer::MakeDescriptor(Id(9), {1, 0}, Version()));

  // The child's link was made with header size 0, because the size is known only once the
  // descriptors are in place; this call fills it in afterwards.
  LayoutCommonHelper::SetDescriptorHeaderSize(4160, &context_);
  EXPECT_EQ(context_.descriptors[0].GetPointer(1).descr.headerSize, 4160u);
  EXPECT_EQ(context_.descriptors[0].GetPointer(5).descr.headerSize, 999u) << "a pointer into another object";

  // A child added before its parent is not linked by the parent's addition.
  Context other;
  other.managerContext = &manager_;
  other.logicalId = FileId(kFile);
  other.physId = Id(9);
  // Linking looks back at descriptors already present, so parents have to be added before their
  // children.
  LayoutCommonHelper::AddDescriptor(child, &other);
  LayoutCommonHelper::AddDescriptor(Descriptor(2, kFile, 0), &other);
  EXPECT_TRUE(other.descriptors[1].IsEmpty());

  // The context already ends with a level-1 descriptor at block 128, and another level-1 one at
  // block 0 does not continue that chain.
  const auto thrown = ThrownBy<BrokenLayoutException>(
      [&] { LayoutCommonHelper::PrepareDescriptor(Descriptor(1, kFile, 0), Pointer(), &context_); });
  EXPECT_EQ(thrown.message, "Broken descriptor layout chain detected");
  EXPECT_EQ(context_.descriptors.size(), 2u) << "nothing appended";
}

TEST_F(LayoutCommonHelperTest, TheConsistencyCheckNamesTheFirstFault) {
  // The object under check; pointers with another id lead out of it.
  const boost::uuids::uuid self = Id(7);
  const auto level = [&](uint8_t l, uint32_t start) { return Descriptor(l, kFile, start); };
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    int code;
  };
  std::vector<Case> cases;
  {
    Descriptor leaf = level(1, 0);
    leaf.SetPointer(0, Pointer::MakeData(self, {100, 10}, Version(1, 1)));
    leaf.SetPointer(1, Pointer::MakeData(Id(3), {100, 10}, Version(1, 1)));
    cases.push_back({"consistent", {leaf}, 0});
    Descriptor twice = leaf;
    // Slots 0 and 2 now both hold data of this object, while slot 1 points elsewhere and does not
    // count towards the fault.
    twice.SetPointer(2, Pointer::MakeData(self, {200, 10}, Version(1, 1)));
    cases.push_back({"two pointers into the object", {twice}, 1});
  }
  {
    Descriptor root = level(2, 0);
    // Index 1 is out of range while the root is the only descriptor, but valid once a leaf follows
    // it, as in the next case with the same root.
    root.SetPointer(0, Pointer::MakeDescriptor(self, {1, 0}, Version()));
    cases.push_back({"an index equal to the count", {root}, 3});
    Descriptor leaf = level(1, 0);
    leaf.SetPointer(0, Pointer::MakeData(self, {100, 10}, Version(1, 1)));
    cases.push_back({"a proper child", {root, leaf}, 0});
    // A level-2 descriptor at 0 covers 128 * 128 = 16384 blocks, 0 to 16383, so this start is the
    // first block beyond it.
    Descriptor far = level(1, 16384);
    cases.push_back({"a child outside the parent", {root, far}, 5});
    Descriptor top = level(3, 0);
    // The start block fits here, so the level alone is wrong: a level-3 descriptor leads straight
    // to a level-1 one.
    top.SetPointer(0, Pointer::MakeDescriptor(self, {1, 0}, Version()));
    cases.push_back({"a level skipped", {top, leaf}, 4});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LayoutCommonHelper::CheckPhysicalObjectConsistency(Pointer::MakeDescriptor(self, {0, 0}, Version()),
                                                                 c.descriptors),
              c.code);
  }
  Descriptor data = level(1, 0);
  data.SetPointer(0, Pointer::MakeData(Id(3), {4096, 1000}, Version(1, 1)));
  // A shared block further into another object.
  data.SetPointer(1, Pointer::MakeData(Id(4), {4096, 90000}, Version(1, 1)));
  // Only the pointer into Id(3) counts, giving 1000; the 90000 belongs to Id(4). An object that no
  // pointer names, or a descriptor without pointers, gives 0.
  EXPECT_EQ(LayoutCommonHelper::GetDataSize({data}, Id(3), 4096), 1000u);
  EXPECT_EQ(LayoutCommonHelper::GetDataSize({data}, Id(5), 4096), 0u);
  EXPECT_EQ(LayoutCommonHelper::GetDataSize({level(2, 0)}, Id(3), 4096), 0u);
}

TEST_F(LayoutCommonHelperTest, PublishingTwiceKeepsTheFirstDescriptorsAndTheFirstOwnerOfAMarker) {
  const Pointer replaced = Pointer::MakeData(Id(5), {1, 2}, Version(4, 2));
  Descriptor first = Descriptor(1, kFile, 0);
  first.SetPointer(0, Pointer::MakeData(Id(9), {0, 0}, Version()));
  LayoutCommonHelper::AddDescriptor(first, &context_);
  context_.replacedPointers.insert(replaced);
  context_.rootPointer = Pointer::MakeData(Id(9), {1, 1}, Version(4, 3));
  // Publication moves the prepared state into the shared pending layout and leaves the context
  // empty.
  LayoutCommonHelper::PublishContext(&context_);
  EXPECT_TRUE(context_.descriptors.empty());
  EXPECT_EQ(context_.rootPointer, Pointer());

  Context second;
  second.managerContext = &manager_;
  second.logicalId = FileId(77, 1);
  // The same physical id as the first context, so its descriptor 0 competes for the same key; slot
  // 3 instead of slot 0 tells the two apart.
  second.physId = Id(9);
  Descriptor other = Descriptor(1, kFile, 0);
  other.SetPointer(3, Pointer::MakeData(Id(9), {0, 0}, Version()));
  LayoutCommonHelper::AddDescriptor(other, &second);
  second.replacedPointers.insert(replaced);
  // A root marked as descriptor-only makes its whole object a marker.
  Pointer descriptorOnly = Pointer::MakeDescriptor(Id(6), {0, 64}, Version(4, 3));
  descriptorOnly.noData = true;
  LayoutCommonHelper::AddReplacedDescriptorOnlyObject(descriptorOnly, &second);
  // Without the noData flag the call adds no marker, which is why two markers are expected below
  // and not three.
  LayoutCommonHelper::AddReplacedDescriptorOnlyObject(Pointer::MakeDescriptor(Id(8), {0, 64}, Version()), &second);
  LayoutCommonHelper::PublishContext(&second);

  EXPECT_EQ(*pending_.addedDescriptors.at(ObjectLayout::DescriptorId{Id(9), 0}), first);
  EXPECT_EQ(pending_.gcMarkers.size(), 2u);
  // The second context replaced the same pointer for file (77, 1), yet the marker stays with the
  // file that published it first.
  EXPECT_EQ(pending_.gcMarkers.at(replaced), FileId(kFile));
  // The marker's key drops the root's range {0, 64} and its version, keeping only the object id.
  EXPECT_EQ(pending_.gcMarkers.at(Pointer::MakeData(Id(6), {0, 0}, Version())), FileId(77, 1));
}

}  // namespace
