// The stop of a kelsum client's data side, in the reverse order of its
// start. What the node changed goes to the hub first, while the user is
// still logged in and every stage still runs; a step that fails does not
// keep the later ones from running (an actor left running would block the
// next start), and the first failure reaches the caller once everything has
// stopped.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Audit/Actors/AuditorBase.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Client/Kelsum/NullHostOS.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/MetadataHost/MetadataServicesHost.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "Client/Kelsum/Internal/SchedulerCalls.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Session/ServerSessionActor.h"
#include "BlockStore/CacheAdapter/CacheControl.h"

namespace {

bool IsRunning(const ActorRef& actor) {
  if (actor == nullptr) {
    return false;
  }
  const ActorState state = actor->GetState();
  return state == ActorState::STARTING || state == ActorState::RUNNING;
}

// The stop's last synchronisation waits this long at most for a hub that
// does not answer: what stays unsent stays in the local stores, and goes
// with the next start.
constexpr std::chrono::seconds kLastSyncPatience{10};

/// A stop token asked to stop once a while has passed since it was made;
/// never after it goes. Any thread.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds patience)
      : timer_([this, patience](const std::stop_token& ended) {
          ThreadMutexLock lock(mutex_);
          static_cast<void>(woken_.wait_for(lock.Native(), ended, patience, [] { return false; }));
          if (!ended.stop_requested()) {
            expired_.request_stop();
          }
        }) {}

  std::stop_token Token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  /// Guards nothing: the timer's wait needs it.
  ThreadMutex mutex_;
  std::condition_variable_any woken_;
  /// Last: its thread ends before the rest goes.
  std::jthread timer_;
};

/// Runs the steps of a stop one after the other, keeping the first failure.
class StopSteps {
 public:
  void Run(const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      if (!first_) {
        first_ = std::current_exception();
      }
    }
  }
  void RethrowFirst() const {
    if (first_) {
      std::rethrow_exception(first_);
    }
  }

 private:
  std::exception_ptr first_;
};

}  // namespace

void FileSystemClient::StopFileSystem() {
  ORVIK_LOG_INFO(*this, "Stopping kelsum.");
  StopSteps steps;
  steps.Run([this] { Progress(Stage::Stopping, "Stopping the data services..."); });
  steps.Run([this] { ReportDisconnected(); });
  // Before the logout: what was written still needs the user's keys on its
  // way out of the cache.
  steps.Run([this] { SyncBeforeStop(); });
  steps.Run([this] { LogoutUser(); });
  // The handlers bound to this client and to the facade go before either
  // does; removals are answered, so none of them runs afterwards.
  steps.Run([this] { UnsubscribeUserState(); });
  steps.Run([this] { UnsubscribeRemoteCacheConfig(); });
  steps.Run([this] { CloseActiveFileLocks(); });
  steps.Run([this] { StopHeartbeat(); });
  steps.Run([this] {
    if (host_ != nullptr && IsRunning(host_->GetKeyStore())) {
      host_->StopServices();
    }
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the file pinning...");
    StopPreloadManager();
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the auditor...");
    StopAuditor();
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the file system...");
    StopFileSystemActor();
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the file locking");
    StopActor(fileLocking_, true);
    StopActor(hostOSActor_, true);
    hostOS_ = std::make_shared<NullHostOS>();
    StopActor(fileStore_, false);
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the time sync");
    StopActor(timeSync_, true);
    StopActor(timeSyncProxy_, true);
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the block stores...");
    StopActor(compressor_, false);
    StopActor(cryptoStore_, false);
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the data cache...");
    StopActor(dataCache_, false);
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the log store...");
    StopActor(logStore_, false);
  });
  steps.Run([this] {
    Progress(Stage::Stopping, "Stopping the object store...");
    StopActor(objectScheduler_, false);
    StopActor(remoteCache_, false);
    StopActor(objectStore_, false);
    StopActor(keyRangeLocking_, false);
  });
  steps.Run([this] { StopUserSession(); });
  objectStoreBuilder_.reset();
  started_ = false;
  mode_ = FileSystemModeParam();
  steps.RethrowFirst();
  ORVIK_LOG_INFO(*this, "Kelsum stopped.");
}

void FileSystemClient::SyncBeforeStop() {
  if (facade_ == nullptr || GetObjectStoreState() != kConnected) {
    return;
  }
  // A stop is a barrier for every change of the node, locked or not: its
  // data uploaded, then its metadata at the hub, before the stop returns,
  // as a sync the program asks for. A read-only or snapshot mount has
  // nothing to send, and a hub out of reach leaves what stays unsent in the
  // local stores for the next start.
  if (mode_.mode == FileSystemModeParam::kLive && !mode_.readonly) {
    try {
      const Patience patience(kLastSyncPatience);
      facade_->SyncAll(patience.Token());
      return;
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(*this,
                        "The changes of the node did not all reach the hub before the stop; they go with the "
                        "next start: "
                            << e.what());
    }
  }
  facade_->FlushAll();
}

void FileSystemClient::LogoutUser() {
  if (userSession_ != nullptr) {
    CallExternal(0, userSession_, &Auth::UserSession::Logout);
  }
}

void FileSystemClient::CloseActiveFileLocks() {
  if (fileLocking_ == nullptr) {
    return;
  }
  Progress(Stage::Stopping, "Closing active file locks...");
  CallExternal(0, fileLocking_, &FileLockingControl::Shutdown);
}

void FileSystemClient::StopHeartbeat() {
  if (serverSession_ == nullptr) {
    return;
  }
  const ActorRef discoverer = System().GetActorRef("ServerInfoDiscoverer");
  if (discoverer != nullptr) {
    CallExternal(0, serverSession_, &Heartbeat::RemoveObserver, discoverer);
  }
  Progress(Stage::Stopping, "Stopping the heartbeat...");
  // Posted: the session's own stop comes after it in the same mailbox.
  static_cast<void>(MakeExternalCall(0, serverSession_, &HeartbeatAux::StopHeartbeat));
}

void FileSystemClient::StopPreloadManager() {
  if (IsRunning(preloader_)) {
    System().StopActor(preloader_, kStopTimeout);
  }
  preloader_.reset();
}

void FileSystemClient::StopAuditor() {
  if (auditor_ == nullptr) {
    return;
  }
  if (IsRunning(auditor_)) {
    RemoveAuditHandler();
    CallExternal(0, auditor_, &AuditorBase::Shutdown);
  }
  StopActor(auditor_, true);
}

void FileSystemClient::StopFileSystemActor() {
  UnwireFileSystem();
  // Callers are turned away at the facade before the actor they would
  // reach goes.
  if (facade_ != nullptr) {
    facade_->StopIo();
  }
  StopActor(fileSystem_, false);
  facade_.reset();
}

void FileSystemClient::StopUserSession() {
  StopActor(userSession_, true);
  StopActor(principalManagerProxy_, true);
}

void FileSystemClient::PrepareUnmount() {
  StopAuditor();
  CloseActiveFileLocks();
}

void FileSystemClient::Unmount(const std::optional<MountError>& error) {
  hostOS_->Unmount();
  if (IsRunning(fileSystem_)) {
    CallExternal(0, fileSystem_, &FileSystemControl::DisableNotifications, error);
  }
  if (facade_ != nullptr) {
    facade_->WarnOfOutstandingIo(error);
  }
}
