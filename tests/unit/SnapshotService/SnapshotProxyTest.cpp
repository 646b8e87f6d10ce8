// The proxy against a real service actor: what each call sends, how the
// answer comes back, which calls are not served, and what is logged.
#include "KeyStore/SnapshotService/SnapshotProxy.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "LogCapture.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "SnapshotRequest.pb.h"
#include "WireBytes.h"
#include "TestDeadline.h"

namespace {

/// What the service saw of one request.
struct Seen {
  SnapshotRequestMsg body;
  bool hasTimeout = false;
  uint64_t timeoutMs = 0;
};

using Answer = std::function<void(const SnapshotRequestMsg&, ResponseMessage&)>;

/// Records every request and answers it as the test says; an answer that
/// throws becomes the service's error answer.
struct Script {
  ThreadMutex mutex;
  std::vector<Seen> seen GUARDED_BY(mutex);
  Answer answer = [](const SnapshotRequestMsg&, ResponseMessage&) {};

  std::vector<Seen> Requests() {
    ThreadMutexLock lock(mutex);
    return seen;
  }
};

class ScriptedSnapshotService : public ServiceBase<CallableActor<>> {
 public:
  explicit ScriptedSnapshotService(std::shared_ptr<Script> script)
      : ServiceBase(KeyStackUnknown, 100), script_(std::move(script)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const SnapshotRequestMsg& body = request->Envelope().GetExtension(snapshot_request);
    {
      ThreadMutexLock lock(script_->mutex);
      script_->seen.push_back(Seen{body, request->Envelope().has_timeout_ms(), request->Envelope().timeout_ms()});
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    script_->answer(body, *response);
    Reply(std::move(response), *request);
  }

 private:
  std::shared_ptr<Script> script_;
};

void AddRecord(ResponseMessage& response, uint32_t id, const std::string& label) {
  VersionVector version;
  version.Add(Version(0, 10 * id));
  SnapshotMsg* record = response.Envelope().MutableExtension(snapshot_response)->add_snapshots();
  record->set_id(id);
  record->set_state(1);
  record->set_label(label);
  record->set_version(VectorBytes(version));
  record->set_creationtime(id);
}

class SnapshotProxyTest : public ::testing::Test {
 protected:
  SnapshotProxyTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    ActorRef service = system_.CreateActorOf(system_.GetDispatcher(), "SnapshotService",
                                             [this] { return new ScriptedSnapshotService(script_); });
    proxy_ = system_.CreateActorOf(system_.GetDispatcher(), "SnapshotProxy",
                                   [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
  }
  ~SnapshotProxyTest() override { system_.Stop(test_support::kDeadline); }

  SnapshotList Create(const std::string& label) {
    return CallExternal(0, proxy_, &SnapshotManagerBase::CreateSnapshot, label);
  }
  SnapshotList Delete(uint32_t id) { return CallExternal(0, proxy_, &SnapshotManagerBase::DeleteSnapshot, id); }
  SnapshotList List() { return CallExternal(0, proxy_, &SnapshotManagerBase::ListSnapshots); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  ActorSystem system_;
  ActorRef proxy_;
};

TEST_F(SnapshotProxyTest, EachCallSendsOnlyItsFieldsWithAThirtySecondTimeout) {
  Create("daily");
  Delete(0);
  List();

  const std::vector<Seen> seen = script_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body.type(), CREATE_SNAPSHOT_REQUEST);
  EXPECT_TRUE(seen[0].body.has_type());
  EXPECT_EQ(seen[0].body.label(), "daily");
  EXPECT_FALSE(seen[0].body.has_snapshotid());

  EXPECT_EQ(seen[1].body.type(), DELETE_SNAPSHOT_REQUEST);
  EXPECT_TRUE(seen[1].body.has_snapshotid()) << "id 0 is sent explicitly";
  EXPECT_EQ(seen[1].body.snapshotid(), 0u);
  EXPECT_FALSE(seen[1].body.has_label());

  EXPECT_EQ(seen[2].body.type(), LIST_SNAPSHOTS_REQUEST);
  EXPECT_FALSE(seen[2].body.has_snapshotid());
  EXPECT_FALSE(seen[2].body.has_label());

  for (const Seen& request : seen) {
    EXPECT_TRUE(request.hasTimeout);
    EXPECT_EQ(request.timeoutMs, 30000u);
  }
}

TEST_F(SnapshotProxyTest, AnswersBecomeTheSnapshotListInTheServiceOrder) {
  EXPECT_TRUE(List().empty()) << "an answer without the snapshot part";

  script_->answer = [](const SnapshotRequestMsg& request, ResponseMessage& response) {
    AddRecord(response, 7, "older");
    if (request.type() == CREATE_SNAPSHOT_REQUEST) {
      AddRecord(response, 8, request.label());
    }
  };
  const SnapshotList created = Create("nightly");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created.back().id, 8u);
  EXPECT_EQ(created.back().label, "nightly");
  EXPECT_EQ(created.back().version.Get(0), 80u);
  EXPECT_TRUE(created.back().scheduleId.is_nil());

  const SnapshotList listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, 7u);
  EXPECT_EQ(Delete(8).size(), 1u);
}

TEST_F(SnapshotProxyTest, FailuresReachTheCallerAndAreLogged) {
  LogCapture log("SnapshotProxy");
  script_->answer = [](const SnapshotRequestMsg&, ResponseMessage&) {
    ORVIK_THROW(InvalidArgumentException("Invalid snapshot label"));
  };
  try {
    Create("bad!");
    ADD_FAILURE() << "the error answer did not fail the call";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid snapshot label"), std::string::npos) << e.what();
  }
  EXPECT_EQ(log.Count("Failed to create snapshot bad!: "), 1) << log.Joined();
  EXPECT_EQ(log.Count("created."), 0) << log.Joined();

  script_->answer = [](const SnapshotRequestMsg&, ResponseMessage& response) {
    AddRecord(response, 1, "x");
    response.Envelope().MutableExtension(snapshot_response)->mutable_snapshots(0)->set_version("short");
  };
  EXPECT_THROW(Delete(1), std::bad_cast) << "a malformed answer fails the call";
  EXPECT_EQ(log.Count("Failed to delete snapshot 1: "), 1) << log.Joined();
  EXPECT_EQ(log.Count("Snapshot 1 deleted."), 0) << log.Joined();

  script_->answer = [](const SnapshotRequestMsg&, ResponseMessage& response) { AddRecord(response, 3, "ok"); };
  EXPECT_EQ(List().size(), 1u) << "the proxy still serves after failures";
}

TEST_F(SnapshotProxyTest, SuccessLinesNameTheCreatedAndDeletedSnapshots) {
  LogCapture log("SnapshotProxy");
  script_->answer = [](const SnapshotRequestMsg& request, ResponseMessage& response) {
    if (request.type() == CREATE_SNAPSHOT_REQUEST) {
      AddRecord(response, 4, request.label());
    }
  };
  Create("weekly");
  EXPECT_EQ(log.Count("Creating snapshot..."), 1) << log.Joined();
  EXPECT_EQ(log.Count("Snapshot 4 (weekly) created."), 1) << log.Joined();
  EXPECT_TRUE(Delete(4).empty());
  EXPECT_EQ(log.Count("Starting the deletion of snapshot 4..."), 1) << log.Joined();
  EXPECT_EQ(log.Count("Snapshot 4 deleted."), 1) << log.Joined();

  script_->answer = [](const SnapshotRequestMsg&, ResponseMessage&) {};
  EXPECT_TRUE(Create("empty").empty()) << "an empty answer is returned as it is";
  EXPECT_EQ(log.Count("created."), 1) << "no snapshot to name: " << log.Joined();
}

TEST_F(SnapshotProxyTest, ScheduledCreationAndStatisticsAreNotServedAndSendNothing) {
  LogCapture log("SnapshotProxy");
  EXPECT_THROW(
      CallExternal(0, proxy_, &SnapshotManagerBase::CreateScheduledSnapshot, std::string("s"), boost::uuids::uuid{}),
      NotImplementedException);
  EXPECT_THROW(CallExternal(0, proxy_, &SnapshotManagerBase::GetSnapshotStats), NotImplementedException);
  EXPECT_TRUE(script_->Requests().empty());
  for (const auto& [priority, text] : log.Lines()) {
    EXPECT_GT(priority, 6) << "no line at info or above: " << text;
  }
}

}  // namespace
