// The in-memory kelsum against a model of the tree it should show: rounds
// of random operations (creates, writes at random offsets, truncations,
// renames, moves, deletions, attributes, symbolic links, new and removed
// directories) through the facade of a started in-memory client, each
// round followed by a walk of the whole tree through the facade, compared
// with the model byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/MemFileSystemClient.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemModel.h"

namespace {

using fs_model::Describe;
using fs_model::Tree;

class MemFileSystemClientModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  MemFileSystemClientModelTest() {
    MemFileSystemClientSettings settings;
    settings.actorSystem = &system_;
    settings.fileSystemName = "memfs";
    client_ = std::make_unique<MemFileSystemClient>(settings);
  }

  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  std::unique_ptr<MemFileSystemClient> client_;
};

TEST_P(MemFileSystemClientModelTest, TheFacadeShowsTheModelAfterEveryRoundOfRandomChanges) {
  constexpr int kRounds = 8;
  constexpr int kOperationsPerRound = 25;
  constexpr uint64_t kBlock = MemFileSystemClient::kBlockSize;
  client_->Start({}, {});
  ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  auto fs = fs_model::InterfaceTarget(*client_->GetFileSystemAspects());
  Tree model;
  fs_model::Driver driver(model, GetParam(), kBlock);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kOperationsPerRound; ++i) {
      driver.RunOne(fs);
    }
    const Tree shown = fs_model::Walk(fs, 4 * kBlock);
    ASSERT_TRUE(shown == model) << "after round " << round << " the kelsum shows\n"
                                << Describe(shown) << "instead of\n"
                                << Describe(model);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemFileSystemClientModelTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
