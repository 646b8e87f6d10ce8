// The remote cache actor against a real configuration manager that holds the
// location setting: what it answers before and after the setting changes,
// what its subscribers (actors serving the remote-cache control, as the
// object-store chain does) receive, and how the user's administrator status
// enters the answer of the REST routes.
#include "ObjectStore/RemoteCache/RemoteCacheActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorEventHandler.h"
#include "Common/ThreadAnnotations.h"
#include "ConfigManagerTestSupport.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"
#include "UnservedConfigManager.h"

namespace {

using Configuration = std::optional<RemoteCacheConfiguration>;
using Handler = RemoteCacheConfigObservableBase::ConfigurationHandler;

/// What one subscriber received, in order.
class Received {
 public:
  void Add(const Configuration& configuration) {
    {
      ThreadMutexLock lock(mutex_);
      configurations_.push_back(configuration);
    }
    changed_.notify_all();
  }
  /// The configurations once `count` have arrived (what arrived when the
  /// bound ran out, so the comparison that follows fails).
  std::vector<Configuration> AwaitCount(size_t count) {
    ThreadMutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (configurations_.size() < count &&
           changed_.wait_until(lock.Native(), deadline) != std::cv_status::timeout) {
    }
    return configurations_;
  }

 private:
  ThreadMutex mutex_;
  std::condition_variable changed_;
  std::vector<Configuration> configurations_ GUARDED_BY(mutex_);
};

/// Stands where the object-store chain subscribes: it serves the
/// remote-cache control and records every configuration it is told.
class Subscriber : public CallableActor<RemoteCacheControl> {
 public:
  explicit Subscriber(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  void ChangedRemoteCacheConfiguration(const Configuration& configuration) override {
    received_->Add(configuration);
  }

 private:
  std::shared_ptr<Received> received_;
};

class RemoteCacheActorTest : public config_test::ManagerFixture {
 protected:
  void SetUp() override { MakeLocationManager("ClientConfigManager"); }

  /// A manager of the location setting over the fixture's metadata store,
  /// which keeps the stored settings from one manager to the next.
  void MakeLocationManager(const std::string& name) {
    ManagerSetup setup;
    setup.name = name;
    setup.definitions = Config::GetRemoteCacheSettings();
    setup.options.userCrypto = userCrypto_;
    MakeManager(setup);
  }

  ActorRef MakeCache(bool userIsAdmin, const std::string& name = kRemoteCacheActorName) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, [manager = manager_, userIsAdmin] {
      return new RemoteCacheActor(manager, userIsAdmin);
    });
  }

  /// A subscriber actor and the handler that targets it as the client's does.
  Handler MakeSubscriber(const std::string& name, const std::shared_ptr<Received>& received) {
    subscribers_.push_back(
        system_.CreateActorOf(system_.GetDispatcher(), name, [received] { return new Subscriber(received); }));
    return HandlerFor(subscribers_.back());
  }
  static Handler HandlerFor(const ActorRef& subscriber) {
    return std::make_shared<ActorEventHandler<RemoteCacheControl, const Configuration&>>(
        subscriber, &RemoteCacheControl::ChangedRemoteCacheConfiguration);
  }

  /// This node's value: the manager under test reads back the values of
  /// user-encrypted settings that are stored for the node.
  void SetLocation(const std::string& location) { SetLocal({Config::Setting("Trevane.Location", location)}); }

  static Configuration Of(const ActorRef& cache) {
    return CallExternal(0, cache, &RemoteCacheBase::GetConfiguration);
  }
  static bool EnabledForAdmin(const ActorRef& cache) {
    return CallExternal(0, cache, &RemoteCacheBase::IsEnabledForAdmin);
  }
  static std::string ReportedLocation(const ActorRef& cache) {
    const Config::EffectiveConfigMap settings = CallExternal(0, cache, &Config::Configurable::GetSettings);
    EXPECT_EQ(settings.size(), 1u);
    const auto found = settings.find("Trevane.Location");
    if (found == settings.end() || !found->second.effective) {
      return "<none>";
    }
    return found->second.effective->GetStringValue();
  }

  std::shared_ptr<config_test::TestUserCrypto> userCrypto_ = std::make_shared<config_test::TestUserCrypto>();
  std::vector<ActorRef> subscribers_;
};

}  // namespace

void PrintTo(const RemoteCacheConfiguration& configuration, std::ostream* out) {
  *out << "{" << configuration.location << (configuration.https ? ", https}" : ", http}");
}

namespace {

RemoteCacheConfiguration At(const std::string& location, bool https) { return {location, https}; }

TEST_F(RemoteCacheActorTest, WithoutALocationThereIsNoConfigurationAndNothingForAdmins) {
  const ActorRef cache = MakeCache(true);
  EXPECT_EQ(Of(cache), std::nullopt);
  EXPECT_FALSE(EnabledForAdmin(cache));
  EXPECT_EQ(ReportedLocation(cache), "");
  EXPECT_TRUE(CallExternal(0, cache, &Config::Configurable::GetExtraSettings).empty());
}

TEST_F(RemoteCacheActorTest, TheStoredLocationIsTakenOverAtStartAndHandedOutAsWritten) {
  const struct {
    std::string location;
    bool https;
  } kCases[] = {{"https://cache.example:8443", true},
                {"http://cache.example:8080", false},
                {"10.0.0.7:3128", false},
                {"cache.example", false}};
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    // A manager and an actor of their own: a group has one registered actor.
    const std::string name = "Round" + std::to_string(++round);
    MakeLocationManager(name + "Manager");
    SetLocation(c.location);
    const ActorRef cache = MakeCache(false, name);
    EXPECT_EQ(Of(cache), At(c.location, c.https));
    EXPECT_EQ(ReportedLocation(cache), c.location);
  }
}

TEST_F(RemoteCacheActorTest, SubscribersHearEveryChangeOnceInOrderAndNotAtSubscription) {
  const ActorRef cache = MakeCache(true);
  auto received = std::make_shared<Received>();
  const Handler handler = MakeSubscriber("Scheduler", received);
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, handler);
  // An equal handler made anew does not subscribe twice.
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, HandlerFor(subscribers_.back()));
  SetLocation("https://cache.example");
  SetLocation("");
  EXPECT_EQ(received->AwaitCount(2), (std::vector<Configuration>{At("https://cache.example", true), std::nullopt}));
  EXPECT_EQ(Of(cache), std::nullopt);
}

TEST_F(RemoteCacheActorTest, EveryApplyTellsTheSubscribersEvenWhenNothingChanged) {
  const ActorRef cache = MakeCache(true);
  auto first = std::make_shared<Received>();
  auto second = std::make_shared<Received>();
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, MakeSubscriber("First", first));
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, MakeSubscriber("Second", second));
  SetLocation("cache.example:80");
  // Settings of other names leave the location, and are announced still.
  CallExternal(0, cache, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("Trevane.Other", std::string("x"))});
  // The later of two locations wins.
  CallExternal(0, cache, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("Trevane.Location", std::string("a.example")),
                                   Config::Setting("Trevane.Location", std::string("b.example"))});
  const std::vector<Configuration> expected = {At("cache.example:80", false), At("cache.example:80", false),
                                               At("b.example", false)};
  EXPECT_EQ(first->AwaitCount(3), expected);
  EXPECT_EQ(second->AwaitCount(3), expected);
}

TEST_F(RemoteCacheActorTest, AnUnsubscribedHandlerHearsNothingMore) {
  const ActorRef cache = MakeCache(true);
  auto kept = std::make_shared<Received>();
  auto dropped = std::make_shared<Received>();
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, MakeSubscriber("Dropped", dropped));
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Subscribe, MakeSubscriber("Kept", kept));
  SetLocation("one.example");
  ASSERT_EQ(dropped->AwaitCount(1).size(), 1u);
  // Made anew, equal to the subscribed one; a never subscribed one changes nothing.
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Unsubscribe, HandlerFor(subscribers_.front()));
  CallExternal(0, cache, &RemoteCacheConfigObservableBase::Unsubscribe,
               HandlerFor(system_.CreateActorOf(system_.GetDispatcher(), "Stranger",
                                                [] { return new Subscriber(std::make_shared<Received>()); })));
  SetLocation("two.example");
  EXPECT_EQ(kept->AwaitCount(2), (std::vector<Configuration>{At("one.example", false), At("two.example", false)}));
  EXPECT_EQ(dropped->AwaitCount(1), std::vector<Configuration>{At("one.example", false)});
}

TEST_F(RemoteCacheActorTest, TheRoutesNeedALocationAndAnAdministrator) {
  const ActorRef cache = MakeCache(false);
  SetLocation("cache.example");
  EXPECT_FALSE(EnabledForAdmin(cache));
  EXPECT_EQ(Of(cache), At("cache.example", false));
  CallExternal(0, cache, &Auth::UserStateObserver::OnAdminStatusChanged, true);
  EXPECT_TRUE(EnabledForAdmin(cache));
  CallExternal(0, cache, &Auth::UserStateObserver::OnUserDeleted);
  EXPECT_TRUE(EnabledForAdmin(cache));
  SetLocation("");
  EXPECT_FALSE(EnabledForAdmin(cache));
  CallExternal(0, cache, &Auth::UserStateObserver::OnAdminStatusChanged, false);
  SetLocation("cache.example");
  EXPECT_FALSE(EnabledForAdmin(cache));
}

TEST_F(RemoteCacheActorTest, TheManagerRefusesLocationsTheCheckRefuses) {
  const ActorRef cache = MakeCache(true);
  SetLocation("cache.example");
  EXPECT_THROW(SetLocation("ftp://cache.example"), SettingValidationFailedException);
  EXPECT_EQ(Of(cache), At("cache.example", false));
}

TEST_F(RemoteCacheActorTest, AnUnservedManagerFailsTheStart) {
  const ActorRef unserved =
      system_.CreateActorOf(system_.GetDispatcher(), "Unserved", [] { return new UnservedConfigManager(); });
  const ActorRef cache = system_.CreateActorOf(system_.GetDispatcher(), kRemoteCacheActorName,
                                               [unserved] { return new RemoteCacheActor(unserved, true); });
  // A failed start leaves an actor that answers nothing.
  EXPECT_THROW(Of(cache), ActorStoppedException);
}

}  // namespace
