// Two clients of one kelsum against a model of the tree they should both
// show. Rounds of random operations (creates, writes at random offsets,
// truncations, renames, moves, deletions, attributes, symbolic links, new
// and removed directories) run on one client, which then syncs; after each
// round both clients are walked through the actor and compared with the
// model, byte for byte. Concurrent changes of one name on both clients are
// resolved as the metadata's conflict rules say: the change that reached
// the hub first keeps the name, the other is kept beside it with the
// "_conflicted" suffix.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FileSystemActorChain.h"
#include "FileSystemModel.h"

namespace {

using fs_model::Describe;
using fs_model::ModelEntry;
using fs_model::Tree;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;

/// The whole tree as the client's actor shows it.
Tree Walk(FsClient& client) {
  auto target = fs_model::ClientTarget(client);
  return fs_model::Walk(target, 4 * fs_test::kBlockSize);
}

class FileSystemActorModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void ExpectBothShow(const Tree& model, const std::string& when) {
    const Tree first = Walk(fs_.First());
    const Tree second = Walk(fs_.Second());
    EXPECT_TRUE(first == model) << when << ": the first client shows\n"
                                << Describe(first) << "instead of\n"
                                << Describe(model);
    EXPECT_TRUE(second == model) << when << ": the second client shows\n"
                                 << Describe(second) << "instead of\n"
                                 << Describe(model);
  }

  FileSystemActorChain fs_;
};

TEST_P(FileSystemActorModelTest, BothClientsShowTheModelAfterEveryRoundOfRandomChanges) {
  constexpr int kRounds = 8;
  constexpr int kOperationsPerRound = 25;
  Tree model;
  fs_model::Driver driver(model, GetParam(), fs_test::kBlockSize);
  for (int round = 0; round < kRounds; ++round) {
    FsClient& active = round % 2 == 0 ? fs_.First() : fs_.Second();
    FsClient& other = round % 2 == 0 ? fs_.Second() : fs_.First();
    auto target = fs_model::ClientTarget(active);
    for (int i = 0; i < kOperationsPerRound; ++i) {
      driver.RunOne(target);
    }
    fs_.Sync(active, other);
    ExpectBothShow(model, "after round " + std::to_string(round));
    if (HasFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileSystemActorModelTest, ::testing::Values(1u, 2u, 3u));

class FileSystemActorConflictModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorConflictModelTest, TheNameGoesToTheChangeThatReachedTheHubFirst) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.Close(first.CreateDir("/shared"));
  fs_.Sync(first, second);

  // Both create the same name before either syncs; the first one's change
  // reaches the hub first.
  first.WriteFile("/shared/notes", "first's notes");
  second.WriteFile("/shared/notes", "second's notes");
  fs_.Sync(first, second);
  fs_.Sync(second, first);

  Tree model;
  model["/shared"] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
  model["/shared/notes"] = ModelEntry{FsEntry::Type::File, "first's notes", {}, {}};
  model["/shared/notes_conflicted"] = ModelEntry{FsEntry::Type::File, "second's notes", {}, {}};
  const Tree shownByFirst = Walk(first);
  const Tree shownBySecond = Walk(second);
  EXPECT_TRUE(shownByFirst == model) << Describe(shownByFirst);
  EXPECT_TRUE(shownBySecond == model) << Describe(shownBySecond);
}

}  // namespace
