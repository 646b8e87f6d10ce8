// Two actor systems in one process, as a benchmark or a host with two
// daemons has them: a metadata-store setup of its own beside a linked
// client. Each must stop on its own, in either order, while the other runs.
// The link switches the process-wide layout of versions to its kelsum's, so
// the older store can no longer close cleanly: its stop must finish all the
// same, or the actor system's bound ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ClientTestSupport.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStoreActors.h"
#include "RecordingRestService.h"
#include "TempDir.h"

namespace {

using client_test::ClientSurroundings;
using client_test::RecordingRestService;

Tuple Text(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

/// A hub store and a client store synchronising with it, in an actor system
/// of their own, with one key written.
class StoreSetup {
 public:
  StoreSetup() {
    hub_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub"));
    store_ = StoreActorsTest::StartClientStore(system_, "GlobalKeystore",
                                               StoreActorsTest::OpenTupleLmdb(dir_.Path() / "client"), 1, hub_);
    Write("k");
  }
  /// A key written through the client store, which must still serve.
  void Write(const std::string& key) {
    auto batch = CallExternal(0, store_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(Text(key), Text("v"));
    CallExternal(0, store_, &TupleKeyStore::Commit, batch);
  }
  void Stop() {
    hub_.reset();
    store_.reset();
    system_.Stop(std::chrono::seconds(60));
  }
  bool HasActors() { return system_.HasActors(); }

 private:
  TempDir dir_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  ActorRef hub_;
  ActorRef store_;
};

/// An in-memory kelsum linked through a client, in an actor system of its
/// own.
class LinkedSetup {
 public:
  LinkedSetup() {
    around_.Settings().setBool("memfs", true);
    ClientLinkParams link;
    link.credentials = &credentials_;
    link.mode = &mode_;
    client_ = std::make_unique<Client>(around_.Params(system_, nullptr, &rest_), MountFactory());
    client_->Link(link);
  }
  void Stop() {
    client_->Unmount();
    client_.reset();
    system_.Stop(std::chrono::seconds(60));
  }
  bool HasActors() { return system_.HasActors(); }

 private:
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  ClientSurroundings around_;
  RecordingRestService rest_;
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  std::unique_ptr<Client> client_;
};

TEST(ClientTwoSystemsTest, TheStoreSystemStopsWhileALinkedClientRuns) {
  StoreSetup store;
  LinkedSetup linked;
  store.Stop();
  EXPECT_FALSE(store.HasActors());
  EXPECT_TRUE(linked.HasActors()) << "the linked client's system stopped with the other";
  linked.Stop();
  EXPECT_FALSE(linked.HasActors());
}

TEST(ClientTwoSystemsTest, TheLinkedClientsSystemStopsWhileAStoreSystemRuns) {
  StoreSetup store;
  LinkedSetup linked;
  linked.Stop();
  EXPECT_FALSE(linked.HasActors());
  // The store's system serves on.
  EXPECT_TRUE(store.HasActors());
  store.Write("after the other stopped");
  store.Stop();
  EXPECT_FALSE(store.HasActors());
}

}  // namespace
