#include "Common/Buffers/SharedBytes.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SharedBytesTest, PiecesAndZerosCopyOutInOrder) {
  auto first = std::make_shared<const std::string>("abcdef");
  auto second = std::make_shared<const std::string>("XYZ");
  SharedBytes bytes;
  bytes.Append(first, MemRange(first->data() + 1, 3));
  bytes.AppendZeros(2);
  bytes.AppendZeros(1);
  bytes.Append(second, MemRange(second->data(), 0));  // nothing
  bytes.Append(second, MemRange(second->data(), 3));
  bytes.AppendZeros(0);
  ASSERT_EQ(bytes.Size(), 9u);
  std::string out(11, '#');
  bytes.CopyTo(out.data());
  EXPECT_EQ(out, std::string("bcd\0\0\0XYZ##", 11));
  EXPECT_EQ(SharedBytes().Size(), 0u);
}

TEST(SharedBytesTest, TheOwnersLiveAsLongAsTheBytesAndCopyOnAnotherThread) {
  SharedBytes bytes;
  std::weak_ptr<const std::string> watch;
  {
    auto owner = std::make_shared<const std::string>(4096, 'q');
    watch = owner;
    bytes.Append(owner, MemRange(owner->data(), owner->size()));
  }
  ASSERT_FALSE(watch.expired());
  std::string out(4096, '\0');
  std::thread([&] { bytes.CopyTo(out.data()); }).join();
  EXPECT_EQ(out, std::string(4096, 'q'));
  bytes = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

// Every way a list of pieces can start and grow: a lone piece, zeros first
// (merged with the zeros after them), pieces after zeros, and a copy of the
// whole, which shares the owners and copies out the same bytes.
TEST(SharedBytesTest, EveryShapeOfPiecesCopiesOutTheSameBytesAsItsCopy) {
  struct Step {
    int owner;  // index into the owners, or -1 for a run of zeros
    size_t begin;
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  const std::vector<std::shared_ptr<const std::string>> owners = {std::make_shared<const std::string>("abcdef"),
                                                                  std::make_shared<const std::string>("XYZ")};
  const std::vector<Case> cases = {
      {"one piece", {{0, 0, 6}}, "abcdef"},
      {"zeros only, merged", {{-1, 0, 2}, {-1, 0, 3}}, std::string(5, '\0')},
      {"zeros then pieces", {{-1, 0, 1}, {-1, 0, 1}, {0, 2, 2}, {1, 0, 3}}, std::string("\0\0cdXYZ", 7)},
      {"a piece between zeros", {{-1, 0, 1}, {1, 1, 1}, {-1, 0, 2}}, std::string("\0Y\0\0", 4)},
      {"empty steps first", {{0, 0, 0}, {-1, 0, 0}, {1, 2, 1}, {0, 5, 1}}, "Zf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBytes bytes;
    for (const Step& step : c.steps) {
      if (step.owner < 0) {
        bytes.AppendZeros(step.size);
      } else {
        const auto& owner = owners[static_cast<size_t>(step.owner)];
        bytes.Append(owner, MemRange(owner->data() + step.begin, step.size));
      }
    }
    const SharedBytes copy = bytes;
    for (const SharedBytes* side : std::initializer_list<const SharedBytes*>{&bytes, &copy}) {
      ASSERT_EQ(side->Size(), c.expected.size());
      std::string out(c.expected.size() + 2, '#');
      side->CopyTo(out.data());
      EXPECT_EQ(out, c.expected + "##");
    }
  }
}

// The first piece is held in the object itself: a moved list keeps its
// owner alive, and the owner goes with the list it moved to.
TEST(SharedBytesTest, AMovedListKeepsItsFirstOwner) {
  std::weak_ptr<const std::string> watch;
  SharedBytes moved;
  {
    SharedBytes bytes;
    auto owner = std::make_shared<const std::string>("lone");
    watch = owner;
    bytes.Append(owner, MemRange(owner->data(), owner->size()));
    moved = std::move(bytes);
  }
  ASSERT_FALSE(watch.expired());
  std::string out(4, '\0');
  moved.CopyTo(out.data());
  EXPECT_EQ(out, "lone");
  moved = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
