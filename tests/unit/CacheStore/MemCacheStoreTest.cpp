/*
 * Checks the in-memory page store through its public calls: opening, saving, loading, resizing and
 * closing. Two helpers carry most tests: one saves a string and returns the byte count the store
 * answers, the other loads a range back as a string. A store must be opened before it is resized,
 * and its bytes survive a close unless the next open asks for a reset. The last two tests cover
 * the check that a recovery open returns and the text form of a page descriptor.
 */
#include "BlockStore/CacheStore/MemCacheStore.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Actors/PromiseMessage.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using BlockStore::MemCacheStore;
using BlockStore::PageDescriptor;

constexpr uint64_t kPage = 4096;

// Load is told no length of its own: the size given to the buffer is what decides how many bytes
// are read.
std::string LoadText(MemCacheStore& store, uint64_t page, uint64_t offset, uint64_t size) {
  MutableBuffer out(size);
  store.Load(page, offset, &out);
  return std::string(out.Data(), out.Size());
}

// A save into memory has to be finished when Save returns, so the result is taken at once, without
// waiting. The cast to a reference throws std::bad_cast if the answer is of another message type,
// which fails the test instead of reading a wrong value.
uint64_t Saved(MemCacheStore& store, uint64_t page, uint64_t offset, const std::string& data) {
  auto future = store.Save(page, offset, MemRange(data.data(), data.size()));
  EXPECT_TRUE(future->IsReady());
  EXPECT_TRUE(future->IsDelivered());
  auto answer = future->TakeResult();
  return dynamic_cast<ResultMessage<uint64_t>&>(*answer).value;
}

TEST(MemCacheStore, OpensZeroFilledPagesOfItsGeometry) {
  MemCacheStore store(kPage, 100);
  EXPECT_EQ(store.GetPageCount(), 100u);
  EXPECT_EQ(store.Open(false), 4u);
  EXPECT_EQ(store.GetPageCount(), 100u);
  EXPECT_EQ(store.GetCapacity(), 409600u);
  // One load may span pages: this one covers all 100 at once, 100 * 4096 = 409600 bytes.
  EXPECT_EQ(LoadText(store, 0, 0, 409600), std::string(409600, '\0'));
  EXPECT_TRUE(store.WasClosedGracefully());
  EXPECT_FALSE(store.IsPersistent());
}

TEST(MemCacheStore, SavedBytesOutliveACloseUnlessTheOpenResets) {
  MemCacheStore store(kPage, 100);
  store.Open(false);
  EXPECT_EQ(Saved(store, 7, 100, "block bytes"), 11u);
  EXPECT_EQ(LoadText(store, 7, 100, 11), "block bytes");
  // Starts five bytes before the text at offset 100, so the eight bytes are five untouched zeros
  // and the first three letters.
  EXPECT_EQ(LoadText(store, 7, 95, 8), std::string(5, '\0') + "blo");
  store.Close();
  store.Open(false);
  EXPECT_EQ(LoadText(store, 7, 100, 11), "block bytes");
  store.Close();
  store.Open(true);
  EXPECT_EQ(LoadText(store, 7, 100, 11), std::string(11, '\0'));
}

TEST(MemCacheStore, OpeningTwiceIsRefusedAndTheStoreStaysOpen) {
  MemCacheStore store(kPage, 10);
  store.Open(false);
  ExpectWrapped<InvalidStateException>([&] { store.Open(false); }, "CacheStore is already opened.");
  ExpectWrapped<InvalidStateException>([&] { store.OpenForRecovery(); }, "CacheStore is already opened.");
  // Resize throws on a store that is not open, so its success here shows that neither refused open
  // closed the store.
  store.Resize(5);
  EXPECT_EQ(store.GetPageCount(), 5u);
}

TEST(MemCacheStore, ResizingKeepsTheFirstPages) {
  MemCacheStore store(kPage, 100);
  ExpectWrapped<InvalidStateException>([&] { store.Resize(50); }, "Cache store not opened.");
  store.Open(false);
  Saved(store, 49, 0, "kept");
  Saved(store, 50, 0, "dropped");
  // A resize to the present count is accepted and changes nothing.
  store.Resize(100);
  EXPECT_EQ(store.GetPageCount(), 100u);
  // Pages 0 to 49 remain, so page 49 is the last one kept and page 50 the first one cut off.
  store.Resize(50);
  EXPECT_EQ(store.GetPageCount(), 50u);
  EXPECT_EQ(store.GetCapacity(), 50 * kPage);
  EXPECT_EQ(LoadText(store, 49, 0, 4), "kept");
  store.Resize(60);
  EXPECT_EQ(store.GetPageCount(), 60u);
  EXPECT_EQ(LoadText(store, 49, 0, 4), "kept");
  store.Close();
  // The page count can still be read after the close and is the one of the last resize, not the
  // 100 of the constructor.
  EXPECT_EQ(store.GetPageCount(), 60u);
}

TEST(MemCacheStore, ASaveBeyondTheLastPageGrowsTheStore) {
  MemCacheStore store(kPage, 100);
  store.Open(false);
  // The pages are numbered 0 to 99, so page 100 is the first one beyond the end and the count
  // grows by one, to 101.
  EXPECT_EQ(Saved(store, 100, 0, "0123456789"), 10u);
  EXPECT_EQ(store.GetPageCount(), 101u);
  EXPECT_EQ(LoadText(store, 100, 0, 10), "0123456789");
}

TEST(MemCacheStore, SavesBeyondWhatMemoryOrPositionsHoldFailAndLoseNothing) {
  MemCacheStore store(kPage, 10);
  store.Open(false);
  Saved(store, 2, 0, "kept");
  const std::string data = "lost";
  // 2^52 pages of 4 KiB wrap around 64 bits onto page 0.
  EXPECT_THROW(store.Save(uint64_t{1} << 52, 0, MemRange(data.data(), data.size())), std::out_of_range);
  // 2^51 pages of 4 KiB need more than any process may allocate.
  EXPECT_THROW(store.Save(uint64_t{1} << 51, 0, MemRange(data.data(), data.size())), std::bad_alloc);
  MutableBuffer out(4);
  // The position of the highest page number does not fit into 64 bits either; a load has to refuse
  // it just as a save does.
  EXPECT_THROW(store.Load(UINT64_MAX, 0, &out), std::out_of_range);
  // A count that wraps around would shrink the store to almost nothing.
  EXPECT_THROW(store.Resize((uint64_t{1} << 52) + 1), std::out_of_range);
  // None of the four failed calls may have changed the size or the bytes. Page 0 is read because
  // 2^52 * 4096 is 2^64, which wraps to position 0, where "lost" would then have landed.
  EXPECT_EQ(store.GetPageCount(), 10u);
  EXPECT_EQ(LoadText(store, 0, 0, 4), std::string(4, '\0'));
  EXPECT_EQ(LoadText(store, 2, 0, 4), "kept");
}

TEST(MemCacheStore, EmptySavesAndLoadsChangeNothing) {
  MemCacheStore store(kPage, 10);
  store.Open(false);
  Saved(store, 3, 0, "abc");
  // The empty save points into the middle of "abc", so the later load would show it if it cleared
  // or cut off anything.
  EXPECT_EQ(Saved(store, 3, 1, ""), 0u);
  MutableBuffer empty;
  store.Load(3, 0, &empty);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(LoadText(store, 3, 0, 3), "abc");
  EXPECT_EQ(store.GetPageCount(), 10u);
}

TEST(MemCacheStore, TheRecoveryCheckRefusesPagesBeyondTheStore) {
  MemCacheStore store(kPage, 100);
  LogCapture root("");
  // Opens the store as well as returning the check, which is why the ordinary open at the end of
  // the test is refused.
  const auto check = store.OpenForRecovery();
  PageDescriptor page;
  // Page 99 is the last of 100 and passes; page 100 equals the count and is refused with one log
  // entry.
  page.pageId = 99;
  EXPECT_TRUE(check(page, false));
  page.pageId = 100;
  EXPECT_FALSE(check(page, true));
  EXPECT_EQ(root.Count(4, "Cache store's maximum of 100 is less than page 100"), 1) << root.Joined();
  ExpectWrapped<InvalidStateException>([&] { store.Open(false); }, "CacheStore is already opened.");
}

TEST(PageDescriptor, TextForm) {
  // A descriptor with nothing set prints its unset numbers as the largest value of their type,
  // 2^32 - 1 or 2^64 - 1, and counts as having no page.
  PageDescriptor none;
  EXPECT_EQ(ToString(none),
            "Page(objectId=<nil>, snapshotId=4294967295, pageId=18446744073709551615, blockId=4294967295, "
            "storedBytes=4294967295, checksum=, version=" +
                Version().ToString() + ", modTime=0, pinned=0)");
  EXPECT_FALSE(none.HasPage());
  PageDescriptor page;
  page.objectId = FileId(Version(3, 17));
  page.snapshotId = 2;
  page.pageId = 12;
  page.blockId = 5;
  page.storedBytes = 4096;
  // The checksum is raw bytes and is printed as two hex digits for each, with the leading zero
  // kept: 01AB.
  page.checksum = std::string("\x01\xAB", 2);
  page.version = Version(1, 9);
  page.modTime = 77;
  page.pinned = true;
  EXPECT_EQ(ToString(page), "Page(objectId=" + page.objectId.ToString() +
                                ", snapshotId=2, pageId=12, blockId=5, storedBytes=4096, checksum=01AB, version=" +
                                Version(1, 9).ToString() + ", modTime=77, pinned=1)");
}

}  // namespace
