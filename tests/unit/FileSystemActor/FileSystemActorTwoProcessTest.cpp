// Two client processes on one kelsum against models of the tree they should
// show: each process (a fresh start of this program) is a node of its own
// over the hub program and the S3 server, which run in processes of their
// own too. The tree has one directory per node; in each round both nodes
// make random changes (creates, writes at random offsets, truncations,
// renames, moves, deletions, attributes, symbolic links, new and removed
// directories) at the same time, each below one of the directories, and
// check that part against its model. Then both push what they wrote, and
// once both have, both take the hub's changes and walk the whole tree, byte
// for byte. The nodes swap directories from round to round, so that each
// changes, reads and removes what the other wrote; the parts keep their
// changes apart, so no change meets a conflict. One node makes its calls
// through the facade, the other on its file-system actor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "ChildKelsumPlace.h"
#include "CrashChild.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "FileSystemModel.h"
#include "HubProgram.h"
#include "S3rverPeer.h"
#include "TempDir.h"

namespace {

using fs_model::Describe;
using fs_model::ModelEntry;
using fs_model::Tree;
using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
// Of the format the chains of this program have.
constexpr uint16_t kKelsumFormat = 11;
constexpr char kChildTest[] = "FileSystemActorTwoProcessNode.DISABLED_Run";
constexpr int kRounds = 4;
constexpr int kOperationsPerRound = 25;

// What a node's process needs to reach the kelsum, and which node it is.
constexpr char kPlacePrefix[] = "ORVIK_TWO_PROCESS_";
constexpr char kDirectory[] = "ORVIK_TWO_PROCESS_DIR";
constexpr char kNode[] = "ORVIK_TWO_PROCESS_NODE";
constexpr char kSeed[] = "ORVIK_TWO_PROCESS_SEED";

// What a node reports once a step of a round is done; the test answers each
// once both nodes reported it.
enum Step : uint32_t { kPushed = 1, kChecked = 2 };

uint32_t ReportOf(int round, Step step) { return static_cast<uint32_t>(round * 2) + step; }

/// The directory a node changes things below.
std::string PartOf(NodeId node) { return "/p" + std::to_string(node); }

/// The calls of `inner` with every path below `part`: the node's models
/// speak of its part as of a whole tree.
class PartTarget final : public fs_model::Target {
 public:
  PartTarget(fs_model::Target& inner, std::string part) : inner_(inner), part_(std::move(part)) {}

  FileHandle Create(const Path& path) override { return inner_.Create(In(path)); }
  FileHandle CreateDir(const Path& path) override { return inner_.CreateDir(In(path)); }
  FileHandle CreateLink(const Path& path, const Path& target) override {
    return inner_.CreateLink(In(path), target);
  }
  FileHandle Open(const Path& path, DesiredAccess::Type access) override { return inner_.Open(In(path), access); }
  void Close(const FileHandle& handle) override { inner_.Close(handle); }
  void Write(const FileHandle& handle, uint64_t offset, const std::string& data) override {
    inner_.Write(handle, offset, data);
  }
  std::string Read(const FileHandle& handle, uint64_t offset, uint64_t length) override {
    return inner_.Read(handle, offset, length);
  }
  void SetEndOfFile(const Path& path, uint64_t size) override { inner_.SetEndOfFile(In(path), size); }
  void Move(const Path& from, const Path& to) override { inner_.Move(In(from), In(to)); }
  void Delete(const Path& path) override { inner_.Delete(In(path)); }
  void DeleteDir(const Path& path) override { inner_.DeleteDir(In(path)); }
  void SetAttribute(const Path& path, const std::string& name, const std::string& value) override {
    inner_.SetAttribute(In(path), name, value);
  }
  std::vector<FsEntry> ReadDir(const Path& path) override { return inner_.ReadDir(In(path)); }
  Path ReadLink(const Path& path) override { return inner_.ReadLink(In(path)); }
  std::map<std::string, std::string> Attributes(const Path& path) override { return inner_.Attributes(In(path)); }

 private:
  Path In(const Path& path) const {
    const std::string text = path.generic_string();
    return Path(text == "/" ? part_ : part_ + text);
  }

  fs_model::Target& inner_;
  std::string part_;
};

// ---- A model as a file, for the other node to read ----------------------------------------------

void Put(std::ofstream& out, const std::string& text) {
  const uint64_t size = text.size();
  out.write(reinterpret_cast<const char*>(&size), sizeof(size));
  out.write(text.data(), static_cast<std::streamsize>(size));
}

std::string Take(std::ifstream& in) {
  uint64_t size = 0;
  in.read(reinterpret_cast<char*>(&size), sizeof(size));
  std::string text(size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  return text;
}

void Save(const Tree& tree, const Path& file) {
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  Put(out, std::to_string(tree.size()));
  for (const auto& [path, entry] : tree) {
    Put(out, path);
    Put(out, std::to_string(static_cast<int>(entry.type)));
    Put(out, entry.data);
    Put(out, entry.target);
    Put(out, std::to_string(entry.attributes.size()));
    for (const auto& [name, value] : entry.attributes) {
      Put(out, name);
      Put(out, value);
    }
  }
  out.close();
  ASSERT_TRUE(out) << "could not write " << file;
}

Tree Load(const Path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  Tree tree;
  const uint64_t entries = std::stoull(Take(in));
  for (uint64_t i = 0; i < entries && in; ++i) {
    const std::string path = Take(in);
    ModelEntry& entry = tree[path];
    entry.type = static_cast<FsEntry::Type>(std::stoi(Take(in)));
    entry.data = Take(in);
    entry.target = Take(in);
    const uint64_t attributes = std::stoull(Take(in));
    for (uint64_t a = 0; a < attributes; ++a) {
      std::string name = Take(in);
      entry.attributes[name] = Take(in);
    }
  }
  EXPECT_TRUE(in) << file << " is cut short";
  return tree;
}

/// What the node that changed `part` in `round` saved of its model.
Path ModelFile(NodeId part, int round) {
  return Path(test_support::EnvironmentValue(kDirectory)) /
         ("part" + std::to_string(part) + "-" + std::to_string(round));
}

/// The part `node` changes in `round`: its own first, then the other's, and
/// so on.
NodeId PartIn(NodeId node, int round) { return static_cast<NodeId>((node - 1 + round) % 2 + 1); }

/// The whole tree both nodes should show: each part's directory and, below
/// it, what its model holds.
Tree Whole(const std::vector<std::pair<NodeId, Tree>>& parts) {
  Tree whole;
  for (const auto& [node, model] : parts) {
    whole[PartOf(node)] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
    for (const auto& [path, entry] : model) {
      whole[PartOf(node) + path] = entry;
    }
  }
  return whole;
}

/// The node's client pushes what it wrote: its dirty data to the bucket and
/// its metadata to the hub.
void Push(FsClient& client) {
  client.FlushAll();
  client.Chain().FlushToStorage();
  client.Chain().Synchronize();
}

/// The node's client takes the hub's changes and applies their
/// invalidations.
void Pull(FsClient& client) {
  client.Chain().Synchronize();
  client.Chain().AwaitInvalidations();
}

/// In a node's process: its client of the kelsum the test's peers serve.
/// Node 1 makes its calls through the facade over its actor, as the kelsum
/// client's host layer does; node 2 calls its actor directly.
class Node {
 public:
  Node() : node_(static_cast<NodeId>(std::stoul(test_support::EnvironmentValue(kNode)))) {
    const test_support::ChildKelsumPlace place = test_support::ChildKelsumPlaceFromEnvironment(kPlacePrefix);
    kelsum_ = std::make_unique<FileSystemActorChain>(place.peers, place.clients, place.root);
    fs_test::FsClientOptions options;
    options.node = node_;
    client_ = &kelsum_->AddClient(options);
    if (node_ == 1) {
      FileSystemAspectsParams params;
      params.fileSystem = client_->Actor();
      params.isAdmin = true;
      params.formatVersion = kKelsumFormat;
      facade_ = std::make_unique<FileSystemAspects>(params);
      auto target = fs_model::InterfaceTarget(*facade_);
      calls_ = std::make_unique<decltype(target)>(std::move(target));
    } else {
      auto target = fs_model::ClientTarget(*client_);
      calls_ = std::make_unique<decltype(target)>(std::move(target));
    }
  }

  NodeId Id() const { return node_; }
  FsClient& Client() { return *client_; }
  /// The node's calls on the whole tree.
  fs_model::Target& Calls() { return *calls_; }

 private:
  NodeId node_;
  std::unique_ptr<FileSystemActorChain> kelsum_;
  FsClient* client_ = nullptr;
  std::unique_ptr<FileSystemAspects> facade_;
  std::unique_ptr<fs_model::Target> calls_;
};

// One node, started by the test below: node ORVIK_TWO_PROCESS_NODE (1 or 2)
// of the kelsum.
TEST(FileSystemActorTwoProcessNode, DISABLED_Run) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "Run by BothNodesShowBothPartsAfterEveryRoundOfChangesMadeAtOnce";
  }
  Node self;
  const NodeId node = self.Id();
  FsClient& client = self.Client();
  fs_model::Target& whole = self.Calls();
  whole.Close(whole.CreateDir(PartOf(node)));
  // The models of both parts, as the node last saw them, each changed by a
  // driver of the node's own names.
  const uint32_t seed = static_cast<uint32_t>(std::stoul(test_support::EnvironmentValue(kSeed)));
  std::map<NodeId, Tree> models;
  std::map<NodeId, std::unique_ptr<fs_model::Driver>> drivers;
  for (const NodeId part : {NodeId{1}, NodeId{2}}) {
    drivers[part] = std::make_unique<fs_model::Driver>(models[part], seed * 100 + node * 10 + part,
                                                       fs_test::kBlockSize, "n" + std::to_string(node));
  }
  for (int round = 0; round < kRounds; ++round) {
    const NodeId mine = PartIn(node, round);
    PartTarget part(whole, PartOf(mine));
    for (int i = 0; i < kOperationsPerRound; ++i) {
      drivers[mine]->RunOne(part);
    }
    const Tree shownPart = fs_model::Walk(part, 4 * fs_test::kBlockSize);
    ASSERT_TRUE(shownPart == models[mine])
        << "node " << node << " after its changes of round " << round << " shows in " << PartOf(mine) << "\n"
        << Describe(shownPart) << "instead of\n"
        << Describe(models[mine]);
    ASSERT_NO_FATAL_FAILURE(Save(models[mine], ModelFile(mine, round)));
    Push(client);
    test_support::ReportCrashChildProgress(ReportOf(round, kPushed));

    // Both have pushed.
    test_support::AwaitCrashChildWord();
    Pull(client);
    const NodeId theirs = 3 - mine;
    models[theirs] = Load(ModelFile(theirs, round));
    const Tree expected = Whole({{mine, models[mine]}, {theirs, models[theirs]}});
    const Tree shown = fs_model::Walk(whole, 4 * fs_test::kBlockSize);
    ASSERT_TRUE(shown == expected) << "node " << node << " after round " << round << " shows\n"
                                   << Describe(shown) << "instead of\n"
                                   << Describe(expected);
    test_support::ReportCrashChildProgress(ReportOf(round, kChecked));

    // Both have checked: the next changes come into a tree neither walks.
    test_support::AwaitCrashChildWord();
  }
}

constexpr char kConflictChildTest[] = "FileSystemActorTwoProcessNode.DISABLED_Conflict";

// What the nodes of the conflict test report, in order.
enum ConflictStep : uint32_t { kShared = 1, kWritten = 2, kConflictPushed = 3, kConflictChecked = 4 };

/// Of a length of its own, so that a description of the tree tells whose
/// notes a name holds.
std::string NotesOf(NodeId node) {
  std::string notes;
  for (NodeId i = 0; i < node; ++i) {
    notes += "node " + std::to_string(node) + "'s notes\n";
  }
  return notes;
}

// One node of the conflict test below: node 1 makes the shared directory,
// then both write one name in it before either pushes, and node 1 pushes
// first.
TEST(FileSystemActorTwoProcessNode, DISABLED_Conflict) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "Run by ANameBothNodesWroteAtOnceGoesToTheFirstPushAndTheOtherIsKeptBeside";
  }
  Node self;
  FsClient& client = self.Client();
  fs_model::Target& calls = self.Calls();
  if (self.Id() == 1) {
    calls.Close(calls.CreateDir("/shared"));
    Push(client);
    test_support::ReportCrashChildProgress(kShared);
    test_support::AwaitCrashChildWord();
  } else {
    test_support::AwaitCrashChildWord();
    Pull(client);
  }
  fs_model::WriteFile(calls, "/shared/notes", NotesOf(self.Id()));
  test_support::ReportCrashChildProgress(kWritten);
  // The node's turn to push.
  test_support::AwaitCrashChildWord();
  Push(client);
  test_support::ReportCrashChildProgress(kConflictPushed);
  // Both have pushed.
  test_support::AwaitCrashChildWord();
  Pull(client);
  Tree expected;
  expected["/shared"] = ModelEntry{FsEntry::Type::Dir, {}, {}, {}};
  expected["/shared/notes"] = ModelEntry{FsEntry::Type::File, NotesOf(1), {}, {}};
  expected["/shared/notes_conflicted"] = ModelEntry{FsEntry::Type::File, NotesOf(2), {}, {}};
  const Tree shown = fs_model::Walk(calls, 4 * fs_test::kBlockSize);
  ASSERT_TRUE(shown == expected) << "node " << self.Id() << " shows\n"
                                 << Describe(shown) << "instead of\n"
                                 << Describe(expected);
  test_support::ReportCrashChildProgress(kConflictChecked);
}

/// The test's side: the hub program and the S3 server, each in a process
/// of its own, and the two nodes' processes over them.
class TwoNodes {
 public:
  TwoNodes()
      : hub_(ORVIK_TEST_HUB_PROGRAM, (dir_.Path() / "hub").string(), kKelsum,
             {"--kelsum-version", std::to_string(kKelsumFormat)}),
        bucket_("two-process-" + std::to_string(::getpid())),
        s3_(ORVIK_S3RVER_LAUNCHER, {bucket_}),
        root_(fs_test::NewRootShare()) {}

  /// False (with the failure added) when a peer did not start.
  bool PeersReady() {
    EXPECT_NE(hub_.Port(), 0) << "the hub program did not report its port";
    EXPECT_TRUE(s3_.Ready()) << "The S3 server did not start: run ./dev deps";
    return hub_.Port() != 0 && s3_.Ready();
  }

  /// Starts both nodes running `childTest`, with `environment` beside what
  /// reaches the peers.
  void Start(const std::string& childTest, const std::vector<std::pair<std::string, std::string>>& environment) {
    for (NodeId node = 1; node <= 2; ++node) {
      std::vector<std::pair<std::string, std::string>> own = test_support::ChildKelsumEnvironment(
          kPlacePrefix, hub_.Port(), hub_.CaPem(), s3_.Endpoint(), bucket_, dir_.Path(), root_);
      own.emplace_back(kNode, std::to_string(node));
      own.insert(own.end(), environment.begin(), environment.end());
      nodes_.push_back(std::make_unique<test_support::CrashChildProcess>(childTest, own));
    }
  }

  /// Whether `node` (1 or 2) reports `value` next; a node that failed says
  /// why in its output.
  ::testing::AssertionResult Reports(NodeId node, uint32_t value) {
    const std::optional<uint32_t> report = nodes_[node - 1]->NextReport();
    if (report == std::optional<uint32_t>(value)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "node " << node << " reported " << (report ? std::to_string(*report) : std::string("nothing"))
           << " instead of " << value << " (its output above says why)";
  }

  /// Whether `node` took the word that lets it go on.
  ::testing::AssertionResult Tell(NodeId node) {
    if (nodes_[node - 1]->Tell(1)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "node " << node << " is gone";
  }

  /// Waits for both nodes to end, each of its test passed.
  void ExpectBothPassed() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const int status = nodes_[i]->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "node " << i + 1 << " ended with status " << status;
    }
  }

 private:
  TempDir dir_;
  test_support::HubProgram hub_;
  std::string bucket_;
  S3rverPeer s3_;
  ShareAccess root_;
  // Ended before the peers.
  std::vector<std::unique_ptr<test_support::CrashChildProcess>> nodes_;
};

class FileSystemActorTwoProcessTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FileSystemActorTwoProcessTest, BothNodesShowBothPartsAfterEveryRoundOfChangesMadeAtOnce) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.PeersReady());
  nodes.Start(kChildTest, {{kSeed, std::to_string(GetParam())}});
  for (int round = 0; round < kRounds; ++round) {
    for (const Step step : {kPushed, kChecked}) {
      for (const NodeId node : {NodeId{1}, NodeId{2}}) {
        ASSERT_TRUE(nodes.Reports(node, ReportOf(round, step))) << "in round " << round;
      }
      for (const NodeId node : {NodeId{1}, NodeId{2}}) {
        ASSERT_TRUE(nodes.Tell(node));
      }
    }
  }
  nodes.ExpectBothPassed();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileSystemActorTwoProcessTest, ::testing::Values(1u, 2u, 3u));

TEST(FileSystemActorTwoProcessConflictTest, ANameBothNodesWroteAtOnceGoesToTheFirstPushAndTheOtherIsKeptBeside) {
  TwoNodes nodes;
  ASSERT_TRUE(nodes.PeersReady());
  nodes.Start(kConflictChildTest, {});
  ASSERT_TRUE(nodes.Reports(1, kShared));
  ASSERT_TRUE(nodes.Tell(1));
  ASSERT_TRUE(nodes.Tell(2));
  // Both wrote the name before either pushed; node 1 pushes first.
  ASSERT_TRUE(nodes.Reports(1, kWritten));
  ASSERT_TRUE(nodes.Reports(2, kWritten));
  ASSERT_TRUE(nodes.Tell(1));
  ASSERT_TRUE(nodes.Reports(1, kConflictPushed));
  ASSERT_TRUE(nodes.Tell(2));
  ASSERT_TRUE(nodes.Reports(2, kConflictPushed));
  ASSERT_TRUE(nodes.Tell(1));
  ASSERT_TRUE(nodes.Tell(2));
  ASSERT_TRUE(nodes.Reports(1, kConflictChecked));
  ASSERT_TRUE(nodes.Reports(2, kConflictChecked));
  nodes.ExpectBothPassed();
}

}  // namespace
