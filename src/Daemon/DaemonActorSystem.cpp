// The daemon's actor system and its transports (TCP and WebSocket), and the
// kelsum's deactivation.
#include "Daemon/Daemon.h"

#include <openssl/rand.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorSystem.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/TcpTransport/TcpTransportRest.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "Client/Root/Client.h"
#include "Client/Root/MountParams.h"
#include "Common/FileSystem/RootedPath.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumFullName.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/LoggersConfiguration.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Proxy/Utils.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"
#include "Common/FileSystem/FsUtils.h"
#include "ConfigManager/CaCertificatesSetting.h"
#include "ConfigManager/ConfigProcessor.h"
#include "ConfigManager/LayeredLoggerSettings.h"
#include "ConfigManager/SslStartup.h"
#include "Crypto/TLSContext.h"
#include "Daemon/ClientActorSystem.h"
#include "Daemon/DaemonRest.h"
#include "Daemon/V1Rest.h"
#include "DevSupport/CrashHandler.h"
#include "DevSupport/DebugPointManager.h"
#include "DevSupport/DebugRest.h"
#include "DevSupport/ProfileRest.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"
#include "FileSystem/Interface/FileSystem.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Rendezvous/RendezvousProxy.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "Rendezvous/RendezvousService/RendezvousServiceActor.h"
#include "Platform/Base64.h"
#include "Platform/Platform.h"
#include "Platform/SecureString.h"
#include "Platform/Unix/FolderLock.h"
#include "Platform/Termination.h"
#include "Rest/RestfulServiceBase.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "WebService/WebServiceFetcher.h"

// ---- Actor system and transport ------------------------------------------------

void Daemon::EnsureActorSystem() {
  ThreadMutexLock lock(mutex_);
  EnsureActorSystemLocked();
}

void Daemon::EnsureActorSystemLocked() {
  if (actorSystem_) {
    return;
  }
  actorSystem_ = CreateClientActorSystem();
  SetUpTransports();
}

VerifierSettings Daemon::MakeHubVerification(const std::string& name, bool allowUnverifiedLocal) {
  return MakeCommonNameVerifierSettings(
      name, allowUnverifiedLocal ? LocalHostVerification::kUnverifiedAllowed : LocalHostVerification::kVerified);
}

void Daemon::SetUpTransports() {
  const std::string name = configuration_->getString("fileSystemName");
  const std::string proxy = configuration_->getString("proxy", "");

  auto transport = CreateTcpTransport(name, proxy);
  actorSystem_->RegisterTransport(transport);
  transport_ = transport;
  if (const auto service = RestService()) {
    service->RegisterHandler("net", std::make_shared<TcpTransportRest>(transport.get()));
  }
}

struct Daemon::ActorTransportParts {
  std::string scheme;
  std::string name;
  std::string proxy;
  std::unique_ptr<TcpMessageFactory> messageFactory;
  AcceptedConnectionFactory acceptFactory;
  OutgoingConnectionFactory connectFactory;
  std::string label;
  std::string serverNameSuffix;
  VerifierSettings verification;
  std::shared_ptr<TcpTransportConfig> config;
};

std::shared_ptr<TcpActorTransport> Daemon::CreateTcpTransport(const std::string& name, const std::string& proxy) {
  auto transport = CreateActorTransport({
      .scheme = "actor.tcp",
      .name = name,
      .proxy = proxy,
      .messageFactory = std::make_unique<TcpActorMessageFactory>(),
      .acceptFactory = &CreateIncomingConnection<TcpConnection>,
      .connectFactory = &CreateOutgoingConnection<TcpConnection>,
      .label = "Tcp",
      .serverNameSuffix = kKelsumDomain,
      .verification = MakeHubVerification(name, configuration_->getBool(kUnverifiedLocalHubSetting, false)),
      .config = nullptr,
  });
  transport->SetCompressor(std::make_shared<TcpMessageCompressor>(true));
  return transport;
}

std::shared_ptr<TcpActorTransport> Daemon::CreateWebSocketTransport(const std::string& name,
                                                                    const std::string& proxy) {
  ThreadMutexLock lock(mutex_);
  return CreateWebSocketTransportLocked(name, proxy);
}

std::shared_ptr<TcpActorTransport> Daemon::CreateWebSocketTransportLocked(const std::string& name,
                                                                          const std::string& proxy) {
  auto config = std::make_shared<TcpTransportConfig>();
  config->connectTimeoutMs = kHubConnectTimeoutMs;
  config->inactivityTimeoutMs = kHubInactivityTimeoutMs;
  config->compressionEnabled = configuration_->getBool("websocketCompressionEnabled", false);
  // The WebSocket layer deflates whole messages when the peers agree on it;
  // LZ4 on the bodies as well would only cost time, so no compressor is set.
  return CreateActorTransport({
      .scheme = "actor.wss",
      .name = name,
      .proxy = proxy,
      .messageFactory = std::make_unique<WebSocketMessageFactory>(),
      .acceptFactory = &CreateIncomingConnection<WebSocketConnection>,
      .connectFactory = &CreateOutgoingConnection<WebSocketConnection>,
      .label = "Wss",
      .serverNameSuffix = kDefaultLocalHubHost,
      .verification = MakeHostnameVerifierSettings(name, kDefaultLocalHubHost,
                                                   configuration_->getBool(kUnverifiedLocalHubSetting, false)
                                                       ? LocalHostVerification::kUnverifiedAllowed
                                                       : LocalHostVerification::kVerified),
      .config = std::move(config),
  });
}

std::shared_ptr<TcpActorTransport> Daemon::CreateActorTransport(ActorTransportParts parts) {
  if (!actorSystem_) {
    ORVIK_THROW(InvalidStateException("The actor transport needs the actor system."));
  }
  if (!parts.config) {
    parts.config = std::make_shared<TcpTransportConfig>();
    parts.config->connectTimeoutMs = kHubConnectTimeoutMs;
    parts.config->inactivityTimeoutMs = kHubInactivityTimeoutMs;
    parts.config->compressionEnabled = false;
  }
  TLSConfiguration tls;
  tls.clientVerification = std::move(parts.verification);
  tls.sessionHandlers.push_back(std::make_shared<SNISetter>(parts.name + "." + parts.serverNameSuffix));

  TcpTransportParams params;
  params.actorSystem = actorSystem_.get();
  params.tlsContextFactory = std::make_unique<TLSContextFactory>(std::move(tls));
  params.messageFactory = std::move(parts.messageFactory);
  params.proxySettings = parts.proxy;
  params.defaultPort = kHubPort;
  params.scheme = parts.scheme;
  params.config = std::move(parts.config);
  params.proxyResolverFactory = proxyResolverFactory_;
  params.acceptedConnectionFactory = std::move(parts.acceptFactory);
  params.connectionFactory = std::move(parts.connectFactory);
  params.name = parts.label;
  return std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
}

void Daemon::DeactivateKelsum() {
  ThreadMutexLock lock(mutex_);
  DeactivateKelsumLocked();
}

void Daemon::DeactivateKelsumLocked() {
  // The client's teardown goes first, while the actor system it runs on
  // still exists; its failure does not keep the rest standing.
  std::exception_ptr failure;
  if (rendezvous_) {
    // The client's discovery may be parked on a question to an unreachable
    // rendezvous service; told that the connection is down, the proxy fails
    // it at once, instead of holding the client's stop until the call's own
    // time-out.
    try {
      CallExternal(0, rendezvous_, &HeartbeatObserver::OnHeartbeat, false);
    } catch (const std::exception& e) {
      ORVIK_LOG_WARNING(*this, "Failed to release the rendezvous calls: " << e.what());
    }
  }
  if (client_) {
    ReleaseClientUsers();
    try {
      client_->Unmount();
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(*this, "Failed to unmount the client: " << e.what());
      failure = std::current_exception();
    }
    client_.reset();
  }
  if (const auto service = RestService(); service && service->IsRunning()) {
    service->UnregisterHandler("net");
  }
  if (rendezvous_ && actorSystem_) {
    actorSystem_->StopActor(rendezvous_, kActorSystemStopBound);
  }
  rendezvous_.reset();
  if (actorSystem_) {
    const auto bound =
        ORVIK_DEBUG_CONDITION("Daemon.ActorSystemStopBound") ? std::chrono::seconds(0) : kActorSystemStopBound;
    actorSystem_->Stop(bound);
  }
  // The transport refers to the actor system; it goes first.
  transport_.reset();
  if (actorSystem_) {
    actorSystem_.reset();
    ORVIK_LOG_NOTICE(*this, "Deactivated kelsum " << configuration_->getString("fileSystemName", ""));
  }
  fileSystemMode_ = FileSystemModeParam();
  // Nothing of the kelsum uses its root folder any more: the next daemon
  // may link there.
  rootLock_.reset();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

ActorSystem* Daemon::GetActorSystem() {
  ThreadMutexLock lock(mutex_);
  return actorSystem_.get();
}

std::shared_ptr<TcpActorTransport> Daemon::GetTransport() {
  ThreadMutexLock lock(mutex_);
  return transport_;
}
