// The node identity against real files, and against the atomic-counter
// proxy talking to a service in the same actor system for its index.
#include "Node/Node.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "AtomicCounter.pb.h"
#include "Node/AtomicCounterProxy.h"
#include "TempDir.h"
#include "FileTestSupport.h"
#include "ServiceTestSupport.h"
#include "MissingPrerequisite.h"

namespace {

using namespace service_test;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the process-wide key-stack version for one test.
class KeyStackScope {
 public:
  explicit KeyStackScope(KeyStackVersion version) : previous_(CurrentKeyStackVersion().exchange(version)) {}
  ~KeyStackScope() { CurrentKeyStackVersion().store(previous_); }

 private:
  KeyStackVersion previous_;
};

// The hub's counters: each increment answers the next value of a fixed
// sequence, so a test decides what the node is handed; kNoValue answers
// without the counter's part.
class CounterHub : public ServiceBase<CallableActor<>> {
 public:
  static constexpr int64_t kNoValue = std::numeric_limits<int64_t>::min();

  CounterHub(std::vector<int64_t> answers, std::shared_ptr<Inbox<std::string>> names)
      : ServiceBase(KeyStackUnknown, 100), answers_(std::move(answers)), names_(std::move(names)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const CounterRequestMsg& counter = request->Envelope().GetExtension(counter_request);
    names_->Add(counter.name() + "+" + std::to_string(counter.value()));
    auto response = std::make_unique<ResponseMessage>(*request);
    const int64_t answer = answers_.at(next_++);
    if (answer != kNoValue) {
      response->Envelope().MutableExtension(counter_response)->set_value(answer);
    }
    Reply(std::move(response), *request);
  }

 private:
  std::vector<int64_t> answers_;
  size_t next_ = 0;
  std::shared_ptr<Inbox<std::string>> names_;
};

// The UUID's text as the node file writes it.
std::string UuidTextOf(const boost::uuids::uuid& uuid) {
  NodeInfo info;
  info.nodeUuid = uuid;
  return FormatNodeInfo(info).substr(11, 36);  // after "node uuid: "
}

class NodeTest : public ServiceFixture {
 protected:
  NodeTest() : keyStack_(KeyStackV3) {}

  NodeParams Params(NodeResourcePolicy policy = NodeResourcePolicy::LoadOrCreate) const {
    NodeParams params;
    params.rootFolder = (dir_.Path() / "root").string();
    params.counter = counter_;
    params.dataEndpoints = {"actor.tcp://127.0.0.1:7000"};
    params.policy = policy;
    params.initialNodeIndex = GetMaxNodeId();
    return params;
  }

  std::string ConfigPath() const { return (dir_.Path() / "root" / "node.cfg").string(); }

  void WriteConfig(const std::string& text) const {
    boost::filesystem::create_directories(dir_.Path() / "root");
    std::ofstream(ConfigPath(), std::ios::binary) << text;
  }

  // A node file of the given version, index and hash.
  static std::string Config(int major, int minor, const std::string& index, const std::string& hash) {
    std::string text = "{\"nodeUuid\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\", \"nodeIndex\": " + index +
                       ", \"versionMajor\": " + std::to_string(major) +
                       ", \"versionMinor\": " + std::to_string(minor);
    if (!hash.empty()) {
      text += ", \"hashedMachineId\": \"" + hash + "\"";
    }
    return text + "}";
  }

  void UseCounter(std::vector<int64_t> answers) {
    ActorRef hub = Create("CounterHub", [=, this] { return new CounterHub(answers, increments_); });
    counter_ = Create("RemoteAtomicCounter", [hub] { return new AtomicCounterProxy(hub, nullptr, nullptr); });
  }

  KeyStackScope keyStack_;
  TempDir dir_;
  ActorRef counter_;
  std::shared_ptr<Inbox<std::string>> increments_ = std::make_shared<Inbox<std::string>>();
  const ExecutableVersion::SemVer own_ = CurrentExecutableVersion.version;
};

TEST_F(NodeTest, ANewNodeWritesItsFileInTheFixedLayoutAndKeepsItsIdentity) {
  UseCounter({3});
  boost::uuids::uuid uuid{};
  std::string written;
  {
    Node node(Params());
    written = ReadFile(ConfigPath());  // before the index is assigned
    uuid = node.GetNodeInfo().nodeUuid;
  }
  const std::string expected = "{\n    \"nodeUuid\": \"" + UuidTextOf(uuid) +
                               "\",\n    \"nodeIndex\": -1,\n    \"versionMajor\": " + std::to_string(own_.Major()) +
                               ",\n    \"versionMinor\": " + std::to_string(own_.Minor()) +
                               ",\n    \"hashedMachineId\": \"" + ComputeHashedMachineId() + "\"\n}";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(uuid.version(), boost::uuids::uuid::version_random_number_based);

  Node again(Params());
  EXPECT_EQ(again.GetNodeInfo().nodeUuid, uuid);
  EXPECT_FALSE(again.HasMachineIdMismatch());
}

TEST_F(NodeTest, TheFirstInfoAsksTheCounterOnceAndSavesTheIndex) {
  UseCounter({17});
  {
    Node node(Params());
    EXPECT_EQ(node.GetNodeInfo().nodeIndex, 17u);
    EXPECT_EQ(node.GetNodeInfo().nodeIndex, 17u);
  }
  EXPECT_EQ(increments_->Size(), 1u);
  EXPECT_EQ(increments_->At(0), "NodeIndex+1");
  Node reloaded(Params());
  EXPECT_EQ(reloaded.GetNodeInfo().nodeIndex, 17u) << "loaded, not asked again";
  EXPECT_EQ(increments_->Size(), 1u);
}

TEST_F(NodeTest, AFileWithOnlyAUuidKeepsItAndIsRewrittenInFull) {
  UseCounter({3});
  WriteConfig("{\"nodeUuid\": \"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\"}");
  Node node(Params());
  EXPECT_EQ(UuidTextOf(node.GetNodeInfo().nodeUuid), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_NE(ReadFile(ConfigPath()).find("\"hashedMachineId\""), std::string::npos);
}

struct IndexCase {
  const char* name;
  KeyStackVersion keyStack;
  std::string index;
  bool accepted;
};

class NodeIndexLimitTest : public NodeTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(NodeIndexLimitTest, IndexesAtTheReservedTopAreRefused) {
  const IndexCase& c = GetParam();
  KeyStackScope keyStack(c.keyStack);
  WriteConfig(Config(own_.Major(), own_.Minor(), c.index, ComputeHashedMachineId()));
  if (c.accepted) {
    Node node(Params());
    EXPECT_EQ(std::to_string(node.GetNodeInfo().nodeIndex), c.index);
    return;
  }
  try {
    Node node(Params());
    FAIL() << "accepted " << c.index;
  } catch (const InvalidStateException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Invalid node id: " + c.index);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, NodeIndexLimitTest,
                         ::testing::Values(IndexCase{"Narrow65434", KeyStackV2, "65434", true},
                                           IndexCase{"Narrow65435", KeyStackV2, "65435", false},
                                           IndexCase{"Wide65435", KeyStackV3, "65435", true},
                                           IndexCase{"Wide4294967194", KeyStackV3, "4294967194", true},
                                           IndexCase{"Wide4294967195", KeyStackV3, "4294967195", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, AFileOfANewerVersionIsRefusedAndLeftUntouched) {
  // Without a machine-id hash too: nothing may rewrite a newer file.
  for (const std::string& hash : {ComputeHashedMachineId(), std::string()}) {
    const std::string text = Config(own_.Major(), own_.Minor() + 1, "5", hash);
    WriteConfig(text);
    try {
      Node node(Params());
      FAIL() << "a newer file was accepted";
    } catch (const ClientVersionException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Incompatible client version.");
    }
    EXPECT_EQ(ReadFile(ConfigPath()), text);
  }
}

TEST_F(NodeTest, AnOlderFileIsRewrittenWithThisVersionKeepingIdentity) {
  ASSERT_GT(own_.Minor(), 0);
  WriteConfig(Config(own_.Major(), own_.Minor() - 1, "5", ComputeHashedMachineId()));
  Node node(Params());
  EXPECT_EQ(node.GetNodeInfo().nodeIndex, 5u);
  const std::string text = ReadFile(ConfigPath());
  EXPECT_NE(text.find("\"versionMinor\": " + std::to_string(own_.Minor()) + ","), std::string::npos) << text;
  EXPECT_NE(text.find("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), std::string::npos);
}

TEST_F(NodeTest, AChangedMachineHashIsReportedAndReplaced) {
  WriteConfig(Config(own_.Major(), own_.Minor(), "5", "00-11"));
  Node node(Params());
  EXPECT_TRUE(node.HasMachineIdMismatch());
  EXPECT_EQ(node.GetNodeInfo().hashedMachineId, ComputeHashedMachineId());
  EXPECT_NE(ReadFile(ConfigPath()).find(ComputeHashedMachineId()), std::string::npos);
  EXPECT_EQ(node.GetNodeInfo().nodeIndex, 5u);
}

TEST_F(NodeTest, DamagedFilesAreRefusedAsCorruptMetadata) {
  const std::vector<std::string> damaged = {
      "",
      "{",
      "{} {}",
      "[1, 2]",
      "{\"nodeUuid\": 5, \"nodeIndex\": 1}",
      "{\"nodeUuid\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\", \"nodeIndex\": \"five\"}",
      "{\"nodeIndex\": 1, \"hashedMachineId\": 7}"};
  for (const std::string& text : damaged) {
    WriteConfig(text);
    EXPECT_THROW(Node node(Params()), MetadataCorruptedException) << text;
  }
  boost::filesystem::remove(ConfigPath());
  boost::filesystem::create_directories(ConfigPath());
  EXPECT_THROW(Node node(Params()), MetadataCorruptedException) << "a directory named node.cfg";
}

// The index is the node's identity: a file whose index is missing, the
// hub's own 0, or a number that no 32-bit id can hold (read cut to 32 bits
// or as a signed value, each would have become another identity: 0, 1, or
// none) is damaged, and left as it was for the caller to replace.
TEST_F(NodeTest, AFileWithoutAValidIndexIsDamagedAndNeverIndexZero) {
  UseCounter({3});
  const std::string hash = ComputeHashedMachineId();
  const std::string uuid = "\"nodeUuid\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\"";
  const std::vector<std::string> damaged = {
      "{}",
      "{" + uuid + ", \"versionMajor\": " + std::to_string(own_.Major()) + "}",
      "{" + uuid + ", \"nodeIndx\": 5, \"hashedMachineId\": \"" + hash + "\"}",
      Config(own_.Major(), own_.Minor(), "0", hash),
      Config(own_.Major(), own_.Minor(), "-2", hash),
      Config(own_.Major(), own_.Minor(), "4294967296", hash),
      Config(own_.Major(), own_.Minor(), "4294967297", hash),
      Config(own_.Major(), own_.Minor(), "-4294967296", hash),
      Config(own_.Major(), own_.Minor(), "18446744073709551615", hash),
      Config(own_.Major(), own_.Minor(), "5.0", hash),
      Config(own_.Major(), own_.Minor(), "null", hash),
  };
  for (const std::string& text : damaged) {
    WriteConfig(text);
    try {
      Node node(Params());
      ADD_FAILURE() << "loaded as index " << node.GetNodeInfo().nodeIndex << ": " << text;
    } catch (const MetadataCorruptedException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "The node config file is invalid.") << text;
    }
    EXPECT_EQ(ReadFile(ConfigPath()), text) << "a damaged file is left as it was";
  }
  EXPECT_EQ(increments_->Size(), 0u) << "no new index is asked for in place of a damaged one";
  // The kelsum client answers the damage by creating the node anew.
  Node fresh(Params(NodeResourcePolicy::CreateNew));
  EXPECT_EQ(fresh.GetNodeInfo().nodeIndex, 3u);
}

TEST_F(NodeTest, ANodeUuidThatIsNoUuidTextIsRefused) {
  for (const char* uuid : {"0f1e2d3c4b5a49788695a4b3c2d1e0f9", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}",
                           "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg"}) {
    WriteConfig("{\"nodeUuid\": \"" + std::string(uuid) + "\", \"nodeIndex\": 1}");
    EXPECT_THROW(Node node(Params()), InvalidArgumentException) << uuid;
  }
}

TEST_F(NodeTest, PoliciesDecideWhetherTheFileIsReadOrWritten) {
  try {
    Node node(Params(NodeResourcePolicy::MustExist));
    FAIL();
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Presence of node.cfg is required for this server node.");
  }
  NodeParams fixed = Params();
  fixed.SetNonPersistent(42);
  {
    Node node(fixed);
    EXPECT_EQ(node.GetNodeInfo().nodeIndex, 42u);
  }
  EXPECT_FALSE(boost::filesystem::exists(ConfigPath()));

  WriteConfig("not json at all");
  Node fresh(Params(NodeResourcePolicy::CreateNew));
  EXPECT_EQ(ReadFile(ConfigPath()).front(), '{') << "CreateNew ignores the old file";
}

TEST_F(NodeTest, AnIndexThatIsNoIndexIsRefusedAndNothingIsKept) {
  KeyStackScope narrow(KeyStackV2);
  UseCounter({65535});
  Node node(Params());
  try {
    node.GetNodeInfo();
    FAIL();
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Cannot assign node index, invalid value 65535");
  }
  EXPECT_NE(ReadFile(ConfigPath()).find("\"nodeIndex\": -1"), std::string::npos);

  NodeParams noCounter = Params();
  noCounter.counter = nullptr;
  Node lonely(noCounter);
  try {
    lonely.GetNodeInfo();
    FAIL();
  } catch (const InvalidStateException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Cannot assign node index, no atomic counter");
  }
}

struct CounterAnswerCase {
  const char* name;
  KeyStackVersion keyStack;
  int64_t answer;
  const char* message;
};

class NodeCounterAnswerTest : public NodeTest, public ::testing::WithParamInterface<CounterAnswerCase> {};

// 0 is the hub's own id. A node that took it would run under the hub's name,
// and its file would be refused as damaged at the next start.
TEST_P(NodeCounterAnswerTest, TheHubsIdFromTheCounterIsRefusedAndNeverSaved) {
  const CounterAnswerCase& c = GetParam();
  KeyStackScope keyStack(c.keyStack);
  UseCounter({c.answer, 9});
  {
    Node node(Params());
    try {
      node.GetNodeInfo();
      ADD_FAILURE() << "took index " << node.GetNodeInfo().nodeIndex;
    } catch (const InvalidStateException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), c.message);
    }
  }
  EXPECT_NE(ReadFile(ConfigPath()).find("\"nodeIndex\": -1"), std::string::npos);
  // The next start keeps the identity and asks again.
  Node restarted(Params());
  EXPECT_EQ(restarted.GetNodeInfo().nodeIndex, 9u);
}

INSTANTIATE_TEST_SUITE_P(Answers, NodeCounterAnswerTest,
                         ::testing::Values(CounterAnswerCase{"Zero", KeyStackV3, 0,
                                                             "Cannot assign node index, invalid value 0"},
                                           CounterAnswerCase{"ZeroInTheLow16Bits", KeyStackV2, 0x10000,
                                                             "Cannot assign node index, invalid value 0"},
                                           CounterAnswerCase{"ZeroInTheLow32Bits", KeyStackV3, int64_t{1} << 32,
                                                             "Cannot assign node index, invalid value 0"},
                                           // The proxy reads an answer without a value as 0.
                                           CounterAnswerCase{"NoValue", KeyStackV3, CounterHub::kNoValue,
                                                             "Cannot assign node index, invalid value 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, AFileThatCannotBeWrittenFailsTheStartAndTheAssignment) {
  SmallTmpfs tmpfs;
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  NodeParams params = Params();
  params.rootFolder = tmpfs.File("kelsum");
  boost::filesystem::create_directories(params.rootFolder);
  {
    Node node(params);  // written while the file system is writable
  }
  const std::string path = tmpfs.File("kelsum/node.cfg");
  const std::string before = ReadFile(path);
  ASSERT_EQ(::mount(nullptr, tmpfs.File("").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  UseCounter({9});
  params.counter = counter_;
  Node loaded(params);  // nothing to rewrite: loads fine
  EXPECT_THROW(loaded.GetNodeInfo(), IoException);
  EXPECT_EQ(ReadFile(path), before) << "the stored identity is intact";

  params.policy = NodeResourcePolicy::CreateNew;
  EXPECT_THROW(Node fresh(params), IoException) << "a node whose file cannot be written must not start";
  EXPECT_EQ(ReadFile(path), before);
}

struct ReservedCase {
  KeyStackVersion keyStack;
  uint32_t requested;
  uint32_t expected;
};

TEST(NodeIdReservedCountTest, ClampsToTheBoundsOfTheKeyStack) {
  for (const ReservedCase& c : {ReservedCase{KeyStackV3, 5, 10}, ReservedCase{KeyStackV3, 500, 500},
                                ReservedCase{KeyStackV3, 2000000, 999900}, ReservedCase{KeyStackV2, 6000, 5435}}) {
    KeyStackScope keyStack(c.keyStack);
    NodeIdReservedCount count(c.requested, Logger("Test"));
    EXPECT_EQ(count.Get(), c.expected) << c.requested;
    EXPECT_EQ(count.GetFirstReservedNodeId(), GetMaxAssignableNodeId() - c.expected);
  }
  KeyStackScope wide(KeyStackV3);
  EXPECT_EQ(NodeIdReservedCount(999900, Logger("Test")).GetFirstReservedNodeId(), 4293967295u);
}

TEST(TriStateTest, NamesTheThreeStates) {
  EXPECT_EQ(TriStateToString(0), "Unset");
  EXPECT_EQ(TriStateToString(1), "True");
  EXPECT_EQ(TriStateToString(2), "False");
  EXPECT_EQ(TriStateToString(3), "");
}

}  // namespace
