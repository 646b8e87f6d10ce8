#include "Actors/DirectTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/URI.h>

#include "Actors/Actor.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/ThreadPoolDispatcher.h"

namespace {

// What the test actors received, in order, across threads.
class Mailbag {
 public:
  void Add(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    }
    arrived_.notify_all();
  }

  // The first `count` texts; fails the test when they do not come in time.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
    EXPECT_TRUE(arrived) << "only " << texts_.size() << " of " << count << " arrived";
    return texts_;
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

// A message with a text that counts its own destruction.
class Note : public Message {
 public:
  explicit Note(std::string text, std::atomic<int>* destroyed = nullptr)
      : text_(std::move(text)), destroyed_(destroyed) {}
  ~Note() override {
    if (destroyed_ != nullptr) {
      ++*destroyed_;
    }
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::atomic<int>* destroyed_;
};

// Records the text of every note, prefixed with its own name.
class Recorder : public Actor {
 public:
  Recorder(std::string name, Mailbag* mailbag) : name_(std::move(name)), mailbag_(mailbag) {}

  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* note = dynamic_cast<Note*>(message.get())) {
      mailbag_->Add(name_ + ":" + note->Text());
    }
  }

 private:
  std::string name_;
  Mailbag* mailbag_;
};

// Resolves the address a note names and tells that actor a note of its own,
// from its own host.
class Relay : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* note = dynamic_cast<Note*>(message.get())) {
      const ActorRef target = FindActor(note->Text());
      if (target != nullptr) {
        target->Tell(std::make_unique<Note>("via relay"), GetHost());
      }
    }
  }
};

class DirectTransportTest : public ::testing::Test {
 protected:
  DirectTransportTest()
      : system_(std::make_unique<ActorSystem>(
            std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4))),
        transport_(std::make_shared<DirectTransport>(system_.get())) {
    system_->RegisterTransport(transport_);
  }

  ActorRef CreateRecorder(const std::string& name) {
    return system_->CreateActorOf(system_->GetDispatcher(), name,
                                  [this, name] { return new Recorder(name, &mailbag_); });
  }

  Mailbag mailbag_;  // outlives the actors that write to it
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<DirectTransport> transport_;
};

// --- Addresses. ---

TEST(DirectTransportAddressTest, MakeUriForms) {
  EXPECT_EQ(DirectTransport::MakeUri("Name"), "actor.direct://local/Name");
  EXPECT_EQ(DirectTransport::MakeUri("id", "Name"), "actor.direct://local/id/Name");
  EXPECT_EQ(MakeUri("id", "Name", "actor.tcp"), "actor.tcp://id/id/Name");
  const std::string node = "0123abcd-0123-4567-89ab-0123456789ab";
  EXPECT_EQ(MakeUri(node, "FileStore", "actor.tcp"), "actor.tcp://" + node + "/" + node + "/FileStore");
}

TEST(DirectTransportAddressTest, TransportServesItsSchemeAndNoOutsideAddress) {
  DirectTransport transport(nullptr);
  EXPECT_EQ(transport.GetScheme(), "actor.direct");
  EXPECT_TRUE(transport.GetLocalAddresses().empty());
  for (int i = 0; i < 3; ++i) {
    transport.Start();
    transport.Stop();
  }
  transport.Stop();
  EXPECT_TRUE(transport.GetLocalAddresses().empty());
}

TEST(DirectTransportAddressTest, ReferenceKeepsItsUriAndReportsNoState) {
  DirectTransport transport(nullptr);
  const ActorRef ref = transport.CreateActorRef(Poco::URI("actor.direct://local/Name"));
  ASSERT_NE(dynamic_cast<DirectActorRef*>(ref.get()), nullptr);
  EXPECT_EQ(ref->GetUri(), "actor.direct://local/Name");
  EXPECT_EQ(ref->GetState(), static_cast<ActorState>(6));
  EXPECT_EQ(ActorStateText(ref->GetState()), "UNDEFINED");

  // The reference holds its own copy of the address.
  auto uri = std::make_unique<Poco::URI>("actor.direct://local/Other");
  const ActorRef other = transport.CreateActorRef(*uri);
  uri.reset();
  EXPECT_EQ(other->GetUri(), "actor.direct://local/Other");
  EXPECT_EQ(dynamic_cast<RemoteActorRef&>(*other).GetParsedUri().getPath(), "/Other");
}

// --- Delivery through the actor system. ---

TEST_F(DirectTransportTest, ResolvedAddressReachesTheRegisteredActor) {
  CreateRecorder("Name");
  const ActorRef ref = system_->GetActorRef("actor.direct://local/Name");
  ASSERT_NE(ref, nullptr);
  EXPECT_NE(dynamic_cast<DirectActorRef*>(ref.get()), nullptr);
  EXPECT_EQ(ref->GetUri(), "actor.direct://local/Name");

  ref->Tell(std::make_unique<Note>("hello"), nullptr);
  EXPECT_EQ(mailbag_.WaitFor(1), std::vector<std::string>{"Name:hello"});
}

TEST_F(DirectTransportTest, TwoPartAddressReachesTheActorOfTheTwoPartName) {
  CreateRecorder("node-1/Store");
  CreateRecorder("Store");
  const ActorRef ref = system_->GetActorRef(DirectTransport::MakeUri("node-1", "Store"));
  ASSERT_NE(ref, nullptr);
  ref->Tell(std::make_unique<Note>("two parts"), nullptr);
  EXPECT_EQ(mailbag_.WaitFor(1), std::vector<std::string>{"node-1/Store:two parts"});
}

TEST_F(DirectTransportTest, MessagesOfOneSenderArriveInOrder) {
  CreateRecorder("Ordered");
  const ActorRef ref = system_->GetActorRef(DirectTransport::MakeUri("Ordered"));
  ASSERT_NE(ref, nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    ref->Tell(std::make_unique<Note>(std::to_string(i)), nullptr);
    expected.push_back("Ordered:" + std::to_string(i));
  }
  EXPECT_EQ(mailbag_.WaitFor(expected.size()), expected);
}

TEST_F(DirectTransportTest, ActorReachesAnotherActorByDirectAddress) {
  const ActorRef relay = system_->CreateActorOf(system_->GetDispatcher(), "Relay", [] { return new Relay(); });
  CreateRecorder("Target");
  relay->Tell(std::make_unique<Note>(DirectTransport::MakeUri("Target")), nullptr);
  EXPECT_EQ(mailbag_.WaitFor(1), std::vector<std::string>{"Target:via relay"});
}

TEST_F(DirectTransportTest, ReferenceMadeBeforeTheActorExistsReachesItLater) {
  const ActorRef ref = system_->GetActorRef("actor.direct://local/Late");
  ASSERT_NE(ref, nullptr);
  CreateRecorder("Late");
  ref->Tell(std::make_unique<Note>("late"), nullptr);
  EXPECT_EQ(mailbag_.WaitFor(1), std::vector<std::string>{"Late:late"});
}

TEST_F(DirectTransportTest, MessageToAnUnregisteredNameIsDroppedAtOnce) {
  std::atomic<int> destroyed{0};
  const ActorRef ref = system_->GetActorRef("actor.direct://local/Nobody");
  ASSERT_NE(ref, nullptr);
  ref->Tell(std::make_unique<Note>("lost", &destroyed), nullptr);
  EXPECT_EQ(destroyed.load(), 1);

  // An address without a path, or with the scheme's host only, finds nobody.
  const ActorRef bare = transport_->CreateActorRef(Poco::URI("actor.direct://local"));
  bare->Tell(std::make_unique<Note>("lost", &destroyed), nullptr);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_TRUE(mailbag_.Texts().empty());
}

TEST_F(DirectTransportTest, MessageToARemovedActorIsDropped) {
  const ActorRef actor = CreateRecorder("Gone");
  const ActorRef ref = system_->GetActorRef("actor.direct://local/Gone");
  ref->Tell(std::make_unique<Note>("before"), nullptr);
  EXPECT_EQ(mailbag_.WaitFor(1), std::vector<std::string>{"Gone:before"});

  system_->StopActor(actor, std::chrono::seconds(10));
  std::atomic<int> destroyed{0};
  ref->Tell(std::make_unique<Note>("after", &destroyed), nullptr);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(mailbag_.Texts(), std::vector<std::string>{"Gone:before"});
}

TEST_F(DirectTransportTest, DeregisteredSchemeNoLongerResolves) {
  system_->DeregisterTransport(transport_);
  EXPECT_EQ(system_->GetActorRef("actor.direct://local/Name"), nullptr);
  system_->RegisterTransport(transport_);
  EXPECT_NE(system_->GetActorRef("actor.direct://local/Name"), nullptr);
}

}  // namespace
