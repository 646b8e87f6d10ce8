/*
 * Checks the order in which three iterators hand out the dirty pages of a page index: oldest first
 * over all objects, oldest first within one object, and a composite that draws on a list of
 * iterators. Each test marks pages dirty with an object, a block, a page id and a time, then reads
 * page ids through Take. No test cleans a page after Next, so a walk that wraps around meets the
 * same pages again. Age limits are tested on a clock that the test moves by hand.
 */
#include "BlockStore/DataCache/DirtyPageIterators.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "PageIndexFixture.h"

namespace {

using BlockStore::ChronologicalPageIterator;
using BlockStore::CompositeDirtyPageIterator;
using BlockStore::DirtyPageIterator;
using BlockStore::FlushingState;
using BlockStore::ObjectPageIterator;
using BlockStore::PageDescriptor;
using datacache_test::PageIndex;

const FileId kFile(10, 1);
const FileId kOther(11, 1);
// An hour in nanoseconds. The ull suffix makes the whole product 64 bits wide: 3600 * 10^9 = 3.6 *
// 10^12 does not fit in 32.
constexpr uint64_t kHour = 3600ull * 1000 * 1000 * 1000;

// Calls Next exactly n times and does not stop at an empty answer, which it notes as 0. Page ids
// in these tests therefore start at 1.
std::vector<uint64_t> Take(DirtyPageIterator& iterator, int n) {
  std::vector<uint64_t> pages;
  for (int i = 0; i < n; ++i) {
    const PageDescriptor page = iterator.Next();
    pages.push_back(page.HasPage() ? page.pageId : 0);
  }
  return pages;
}

TEST(DirtyPageIterators, AnEmptyCacheHasNoPage) {
  PageIndex index;
  ChronologicalPageIterator chronological(index.Source());
  ObjectPageIterator object(index.Source(), kFile, {});
  CompositeDirtyPageIterator composite({&object, &chronological});
  EXPECT_FALSE(chronological.Next().HasPage());
  EXPECT_FALSE(object.Next().HasPage());
  EXPECT_FALSE(composite.Next().HasPage());
}

// Pages 2 and 5 share time 20 and come in the order of their ids. The fifth Next is past the
// youngest page, 3, and starts over at 1, so the sixth gives page 2.
TEST(DirtyPageIterators, PagesComeOldestFirstAndWrapAround) {
  PageIndex index;
  index.Dirty(kFile, 0, 3, 30);
  index.Dirty(kFile, 1, 1, 10);
  index.Dirty(kOther, 0, 2, 20);
  index.Dirty(kOther, 1, 5, 20);
  ChronologicalPageIterator iterator(index.Source());
  iterator.Reset();
  EXPECT_EQ(Take(iterator, 5), (std::vector<uint64_t>{1, 2, 5, 3, 1}));
  const PageDescriptor page = iterator.Next();
  EXPECT_EQ(page.modTime, 20u);
  EXPECT_EQ(page.objectId, kOther);
  EXPECT_EQ(page.listener, nullptr);
}

TEST(DirtyPageIterators, ARewrittenPageComesAgainAfterTheOthers) {
  PageIndex index;
  index.Dirty(kFile, 0, 1, 10);
  index.Dirty(kFile, 1, 2, 20);
  ChronologicalPageIterator iterator(index.Source());
  iterator.Reset();
  EXPECT_EQ(Take(iterator, 1), (std::vector<uint64_t>{1}));
  // Moves page 1 from time 10 to 40 in the middle of the walk, which puts it behind page 2 at 20:
  // 2, 1, then around to 2.
  index.Dirty(kFile, 0, 1, 40);
  EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{2, 1, 2}));
}

TEST(DirtyPageIterators, YoungPagesWaitExceptInImmediatePassesAndEveryThousandthReset) {
  // A clock of its own: the age of the machine must not decide the test.
  uint64_t now = 5 * kHour;
  PageIndex index([&now] { return now; });
  index.Dirty(kFile, 0, 1, 10);
  // Stamped from the clock, at about five hours. With a minimum age of one hour the limit is near
  // four hours, so only page 1 at time 10 is old enough, and the walk wraps onto it each time.
  index.Dirty(kFile, 1, 2, index.Mapper().GetModTime());
  ChronologicalPageIterator iterator(index.Source());
  iterator.SetMinAge(kHour);
  iterator.Reset();
  EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{1, 1, 1}));
  // Lifts the age limit without a Reset. The walk also starts at the oldest page again, although
  // page 1 was the last one taken.
  iterator.SetImmediate(true);
  EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{1, 2, 1}));

  // A fresh iterator, because the one above has already counted a reset. Reset 1001 shows that the
  // limit returns after the single pass without one.
  ChronologicalPageIterator counted(index.Source());
  counted.SetMinAge(kHour);
  for (int reset = 1; reset <= 1001; ++reset) {
    counted.Reset();
    EXPECT_EQ(counted.GetMaxModTimeLimit() == UINT64_MAX, reset == 1000) << reset;
  }
}

// The steady clock starts at the boot: on a machine up for less than the
// minimum age no page is old enough yet, however small its time.
TEST(DirtyPageIterators, AClockBelowTheMinimumAgeTakesNoPageUntilOneIsOldEnough) {
  struct Case {
    uint64_t clock;
    uint64_t minAge;
  };
  // Each clock is smaller than its minimum age, so a plain unsigned clock - minAge would wrap to a
  // huge limit and let every page through. The limit has to be 0 instead.
  for (const Case& c : {Case{1, kHour}, Case{kHour / 2, kHour}, Case{kHour - 1000, kHour}, Case{1, UINT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << "clock " << c.clock << " minimum age " << c.minAge);
    uint64_t now = c.clock;
    PageIndex index([&now] { return now; });
    const PageDescriptor first = index.Dirty(kFile, 0, 1, index.Mapper().GetModTime());
    // The clock stands still, so every reading of the next time moves it on
    // by one: the second page is well younger than the first.
    index.Dirty(kFile, 1, 2, first.modTime + 1000);
    ChronologicalPageIterator iterator(index.Source());
    iterator.SetMinAge(c.minAge);
    iterator.Reset();
    EXPECT_EQ(iterator.GetMaxModTimeLimit(), 0u);
    EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{0, 0, 0}));
    // first.modTime + UINT64_MAX would wrap to first.modTime - 1, so no clock value can bring this
    // case's page of age.
    if (c.minAge == UINT64_MAX) {
      continue;
    }
    // The first page comes of age; the second is still too young.
    now = first.modTime + c.minAge;
    iterator.Reset();
    EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{1, 1, 1}));
    iterator.SetImmediate(true);
    EXPECT_EQ(Take(iterator, 3), (std::vector<uint64_t>{1, 2, 1}));
  }
}

TEST(DirtyPageIterators, AnUploadInProgressStopsTheWalkWithoutBeingTaken) {
  PageIndex index;
  index.Dirty(kFile, 0, 1, 10);
  index.Dirty(kFile, 1, 2, 20);
  index.Dirty(kFile, 2, 3, 30);
  ChronologicalPageIterator iterator(index.Source());
  iterator.Reset();
  index.Flushing().Set(1, FlushingState::Flushing);
  EXPECT_FALSE(iterator.Next().HasPage()) << "the oldest page is uploading: younger ones wait";

  index.Flushing().Remove(1);
  iterator.Reset();
  // A page in state Redirtied blocks the walk just as a Flushing one does. Page 3 is in neither
  // state, yet it is not handed out below: the walk stops at a blocked page and does not skip it.
  index.Flushing().Set(2, FlushingState::Redirtied);
  EXPECT_EQ(Take(iterator, 1), (std::vector<uint64_t>{1}));
  index.Flushing().Set(1, FlushingState::Flushing);
  EXPECT_FALSE(iterator.Next().HasPage()) << "meets 2, wraps around, meets 1";
}

TEST(DirtyPageIterators, AnObjectsPagesStartAfterTheMarkerAndDoNotWrap) {
  PageIndex index;
  index.Dirty(kFile, 0, 1, 10);
  index.Dirty(kOther, 0, 2, 15);
  index.Dirty(kFile, 1, 3, 20);
  index.Dirty(kFile, 2, 4, 30);
  // The marker is a time and a page id, here those of page 3, so the walk starts at page 4 and
  // then ends. Reset drops the marker and goes back to the object's first page; page 2 belongs to
  // the other object and never shows up.
  ObjectPageIterator iterator(index.Source(), kFile, {20, 3});
  EXPECT_EQ(Take(iterator, 2), (std::vector<uint64_t>{4, 0}));
  iterator.Reset();
  EXPECT_EQ(Take(iterator, 4), (std::vector<uint64_t>{1, 3, 4, 0}));
  EXPECT_EQ(iterator.GetObjectId(), kFile);
}

TEST(DirtyPageIterators, TheCompositeAsksItsIteratorsInOrder) {
  PageIndex index;
  index.Dirty(kOther, 0, 1, 10);
  index.Dirty(kFile, 0, 2, 20);
  ObjectPageIterator object(index.Source(), kFile, {});
  ChronologicalPageIterator chronological(index.Source());
  chronological.Reset();
  CompositeDirtyPageIterator composite({&object, &chronological});
  // The object iterator gives page 2 and is then exhausted, since it does not wrap. The
  // chronological one takes over with page 1 and then page 2 once more.
  EXPECT_EQ(Take(composite, 3), (std::vector<uint64_t>{2, 1, 2}));
  // Rewinds the object iterator too: without that the next page would come from the chronological
  // walk, which would wrap to page 1.
  composite.Reset();
  EXPECT_EQ(Take(composite, 1), (std::vector<uint64_t>{2}));
}

}  // namespace
