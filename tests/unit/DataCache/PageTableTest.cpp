// The engine's tables of pages in a passing state.
#include "BlockStore/DataCache/PageTable.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace BlockStore {
namespace {

// A run of sets and removals answers as a map of the same entries does,
// after every step: the entries set since (each once, with its last value),
// the default for every other page, and the callback once per removal.
TEST(PageTableTest, EntriesSetAndRemovedInAnyOrderReadAsTheirLastValues) {
  struct Step {
    bool set;
    uint64_t pageId;
    FlushingState value;
  };
  // Removals of pages with and without entries, pages set again (also
  // while a removed entry waits to be reused), set twice in a row, and more
  // pages than any one run held before.
  std::vector<Step> steps = {
      {true, 5, FlushingState::Flushing},
      {true, 6, FlushingState::Redirtied},
      {false, 5, {}},
      {true, 6, FlushingState::Flushing},
      {true, 7, FlushingState::Removed},
      {false, 9, {}},
      {true, 5, FlushingState::Redirtied},
      {true, 5, FlushingState::Removed},
      {false, 6, {}},
      {false, 7, {}},
      {true, 8, FlushingState::Flushing},
      {false, 5, {}},
  };
  for (uint64_t pageId = 100; pageId < 2200; ++pageId) {
    steps.push_back({true, pageId, pageId % 2 == 0 ? FlushingState::Flushing : FlushingState::Redirtied});
  }
  for (uint64_t pageId = 100; pageId < 2200; ++pageId) {
    steps.push_back({false, pageId, {}});
  }
  for (uint64_t pageId = 3000; pageId < 3100; ++pageId) {
    steps.push_back({true, pageId, FlushingState::Removed});
  }
  std::vector<uint64_t> removed;
  PageTable<FlushingState> table(FlushingState::None, [&](uint64_t pageId) { removed.push_back(pageId); });
  std::map<uint64_t, FlushingState> model;
  std::vector<uint64_t> expectedRemoved;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.set) {
      table.Set(step.pageId, step.value);
      model[step.pageId] = step.value;
    } else {
      table.Remove(step.pageId);
      model.erase(step.pageId);
      expectedRemoved.push_back(step.pageId);
    }
    SCOPED_TRACE("after step " + std::to_string(i));
    ASSERT_EQ(table.Size(), model.size());
    for (const uint64_t pageId : {uint64_t{5}, uint64_t{6}, uint64_t{7}, uint64_t{8}, uint64_t{9}, step.pageId}) {
      const auto held = model.find(pageId);
      ASSERT_EQ(table.Contains(pageId), held != model.end()) << pageId;
      ASSERT_EQ(table.Get(pageId), held == model.end() ? FlushingState::None : held->second) << pageId;
    }
  }
  for (const auto& [pageId, value] : model) {
    ASSERT_EQ(table.Get(pageId), value) << pageId;
  }
  EXPECT_EQ(removed, expectedRemoved);
}

}  // namespace
}  // namespace BlockStore
