#include "Common/Buffers/SharedBytes.h"

#include <memory>
#include <string>
#include <thread>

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

}  // namespace
