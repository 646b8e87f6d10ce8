// The reference to an actor that lives behind a TCP host.
#pragma once

#include <memory>
#include <string>

#include "Actors/RemoteActorRef.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"

class TcpHost;
class TcpTransport;

/// The reference for an address "actor.tcp://" authority "/" name: the
/// authority selects the host (created on first need), the path the actor
/// there. Telling it frames the message and queues it on the host; a
/// "$$$RecycleHostAddressMessage" instead re-targets the reference to the
/// address it carries, on a fresh host.
///
/// Made only by TcpTransport::CreateActorRef while the transport runs; the
/// transport must outlive the reference. Tell may be called from any thread,
/// but not from another thread while a re-target is being handled.
class TcpActorRef : public RemoteActorRef {
 public:
  /// Takes the host of `address` from the transport; what that throws leaves
  /// the constructor.
  TcpActorRef(const Poco::URI& address, TcpTransport* transport);
  ~TcpActorRef() override;

  /// Drops the message silently when the host has no endpoints left. Framing
  /// and queuing failures are logged (debug, root logger), never thrown; a
  /// re-target address the URI library refuses throws.
  void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) override;
  /// The current address (it changes with a re-target).
  std::string GetUri() const override;

  std::shared_ptr<TcpHost> GetHost() const;

 private:
  void Retarget(const std::string& address);

  // Replaced together by a re-target.
  mutable SpinLock lock_;
  std::shared_ptr<const Poco::URI> address_ GUARDED_BY(lock_);
  std::shared_ptr<TcpHost> host_ GUARDED_BY(lock_);

  // Set in the constructor, then read-only.
  TcpTransport* const transport_;
};
