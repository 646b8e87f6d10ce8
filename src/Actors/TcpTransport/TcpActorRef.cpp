#include "Actors/TcpTransport/TcpActorRef.h"

#include <Poco/URI.h>

#include "Actors/PromiseMessage.h"
#include "Actors/TcpTransport/RecycleHostAddressMessage.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpTransport.h"
#include "Common/GuardedExecution.h"

namespace {

// The actor's name at the host: the path, beginning with "/".
std::string DestinationOf(const Poco::URI& address) {
  const std::string& path = address.getPath();
  return !path.empty() && path.front() == '/' ? path : "/" + path;
}

}  // namespace

TcpActorRef::TcpActorRef(const Poco::URI& uri, TcpTransport* owner)
    : RemoteActorRef(uri),
      address_(std::make_shared<const Poco::URI>(uri)),
      host_(owner->GetHost(uri)),
      transport_(owner) {}

TcpActorRef::~TcpActorRef() = default;

std::shared_ptr<TcpHost> TcpActorRef::GetHost() const {
  SpinLockGuard guard(lock_);
  return host_;
}

std::string TcpActorRef::GetUri() const {
  std::shared_ptr<const Poco::URI> current;
  {
    SpinLockGuard guard(lock_);
    current = address_;
  }
  return current->toString();
}

void TcpActorRef::Tell(std::unique_ptr<Message> message, ActorHostBase* /*sender*/) {
  std::shared_ptr<TcpHost> target;
  std::shared_ptr<const Poco::URI> current;
  {
    SpinLockGuard guard(lock_);
    target = host_;
    current = address_;
  }
  if (!message || !target->HasEndpoints()) {
    return;
  }
  if (message->GetName() == RecycleHostAddressMessage::kName) {
    const auto* recycle = dynamic_cast<const RecycleHostAddressMessage*>(message.get());
    if (recycle != nullptr) {
      Retarget(recycle->GetAddress());
    }
    return;
  }
  ExecuteSafe([&] {
    std::string senderText;
    if (const auto* withSender = dynamic_cast<const SenderBase*>(message.get())) {
      if (const ActorRef senderRef = withSender->GetSender()) {
        senderText = senderRef->GetUri();
      }
    }
    transport_->Send(std::move(message), target, senderText, DestinationOf(*current));
  });
}

void TcpActorRef::Retarget(const std::string& text) {
  auto newAddress = std::make_shared<const Poco::URI>(text);
  const std::shared_ptr<TcpHost> oldHost = GetHost();
  transport_->DeregisterHost(oldHost->GetInfo().name);
  oldHost->ClearEndpoints();
  oldHost->Stop();
  std::shared_ptr<TcpHost> newHost = transport_->GetHost(*newAddress);
  SpinLockGuard guard(lock_);
  address_ = std::move(newAddress);
  host_ = std::move(newHost);
}
