// The actor system's transport for remote actors reached over TCP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Actors/Transport.h"
#include "Actors/TcpTransport/TcpHostConfig.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"
#include "Crypto/TLSContext.h"

class ActorSystem;
class Message;
class MessageSerializer;
class TcpActorMessage;
class TcpHost;
class TcpHostManager;
class TcpMessage;
class TcpResolver;
struct TcpHostInfo;

/// The compression counters of a transport, named as its statistics print
/// them.
struct CompressionStats {
  bool enabled = false;
  uint64_t compressedBytesIn = 0;
  uint64_t uncompressedBytesIn = 0;
  uint64_t totalBytesIn = 0;
  uint64_t compressedBytesOut = 0;
  uint64_t uncompressedBytesOut = 0;
  uint64_t totalBytesOut = 0;
};

/// What a TCP transport is built from. The plain form has no listener; the
/// listening form (`listenEndpoint` set) accepts connections and ignores
/// `proxySettings`: it always connects directly ("DIRECT").
struct TcpTransportParams {
  /// The actor system the transport delivers to; outlives the transport.
  ActorSystem* actorSystem = nullptr;
  std::unique_ptr<TcpMessageFactory> messageFactory;
  /// May be null: plain TCP.
  std::unique_ptr<SecureContextFactory> tlsContextFactory;
  /// The proxy setting text handed to the proxy-resolver factory.
  std::string proxySettings = "DIRECT";
  /// Completes endpoint texts and host names without a port.
  uint16_t defaultPort = 0;
  std::string scheme;
  std::shared_ptr<TcpTransportConfig> config;
  ProxyResolverFactory proxyResolverFactory;
  AcceptedConnectionFactory acceptedConnectionFactory;
  OutgoingConnectionFactory connectionFactory;
  /// The transport's name: the parent of its loggers.
  std::string name;
  /// Where the listening form accepts connections; port 0 stands for
  /// `defaultPort`.
  std::optional<boost::asio::ip::tcp::endpoint> listenEndpoint;
};

/// Owns everything the TCP side needs while it runs: its I/O loop and thread,
/// the host manager (one TcpHost per remote peer, and the listener in the
/// listening form), a name resolver, the message factory, the TLS context
/// factory, the optional compressor and the shared settings. Sending a
/// message and handling a received one are the subclass's (TcpActorTransport).
///
/// Start and Stop may each be called any number of times; they take no lock
/// and must not run at the same time as each other, nor on an I/O thread
/// (Stop joins them). The forwarding operations require a started transport.
class TcpTransport : public Logger, public Transport {
 public:
  using ResolveCallback =
      std::function<void(const boost::system::error_code&, const std::vector<boost::asio::ip::tcp::endpoint>&)>;

  /// Builds the transport; nothing runs before Start.
  explicit TcpTransport(TcpTransportParams&& params);
  /// Does not stop: the owner stops first (TcpActorTransport's destructor
  /// does).
  ~TcpTransport() override = 0;

  // Transport
  void Start() override;
  void Stop() override;
  std::string GetScheme() const override;
  ActorRef CreateActorRef(const Poco::URI& uri) override;
  std::vector<std::string> GetLocalAddresses() const override;

  /// Frames `message` for `destinationName` at `host` and queues it there.
  virtual void Send(std::unique_ptr<Message> message, std::shared_ptr<TcpHost> host, const std::string& senderName,
                    const std::string& destinationName) const = 0;
  /// Every complete frame any host received, with the endpoint it came from.
  virtual void OnMessageReceived(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage> message) = 0;
  virtual void OnHostConnected(TcpHost* host) = 0;
  virtual void OnHostDisconnected(TcpHost* host) = 0;
  /// Frames a host gave up on because its peer was refused, with the
  /// refusal; the default drops them. Runs on the I/O threads.
  virtual void OnFramesRefused(std::vector<std::unique_ptr<TcpMessage>>& frames, const std::string& refusal);
  /// How many I/O threads Start runs: 1.
  virtual uint32_t GetThreadCount() const;

  /// Installs the compressor; it reaches the hosts at the next Start.
  void SetCompressor(std::shared_ptr<TcpMessageCompressor> newCompressor);
  CompressionStats GetCompressionStats() const;
  /// Stores each time-out that is given and not 0 (milliseconds).
  void SetTimeouts(std::optional<uint64_t> connectTimeoutMs, std::optional<uint64_t> inactivityTimeoutMs);
  /// The listener's bound endpoint. Throws InvalidStateException "Manager is
  /// not initialized yet" before Start.
  boost::asio::ip::tcp::endpoint GetLocalEndpoint() const;
  /// Resolves "host[:port]" asynchronously; `callback` runs on the I/O
  /// thread. Throws std::invalid_argument (wrapped) for a malformed text.
  void ResolveAsync(const std::string& endpointText, uint16_t defaultPort, ResolveCallback callback);
  /// The host of an actor address, created when missing.
  std::shared_ptr<TcpHost> GetHost(const Poco::URI& address);
  void DeregisterHost(const std::string& hostName);
  std::unique_ptr<std::vector<TcpHostInfo>> GetHostsInfo() const;
  /// Registers a peer's endpoints (IP literals with optional port) under
  /// `hostName`, after server discovery.
  void RegisterHost(const std::string& hostName, const std::vector<std::string>& endpointTexts,
                    const std::string& endpointName);
  /// The reference of this transport's scheme for `authority` and `path`.
  ActorRef CreateRemoteActorRef(const std::string& authority, const std::string& path);

 protected:
  /// The running host manager, which keeps what it runs on; throws
  /// InvalidStateException "Manager is not initialized yet" when not started.
  std::shared_ptr<TcpHostManager> RequireManager() const;
  /// The compressor installed; may be null.
  std::shared_ptr<TcpMessageCompressor> Compressor() const;

  // Set in the constructor, then read-only.
  ActorSystem* const actorSystem_;

 private:
  static void RunIoThread(boost::asio::io_context& ioContext);

  // Set in the constructor, then read-only.
  const uint16_t defaultPort_;
  const std::optional<boost::asio::ip::tcp::endpoint> listenEndpoint_;

  // What one Start makes and Stop lets go of. A call holds it for its
  // length: one that races a Stop ends on the stopped context, not on a
  // freed one. Members end in reverse order: the hosts before the context
  // their sockets and timers live on.
  struct Run {
    std::unique_ptr<boost::asio::io_context> ioContext;
    std::unique_ptr<TcpResolver> resolver;
    std::shared_ptr<TcpHostManager> manager;
    ~Run();
  };
  /// The running state; InvalidStateException when not started.
  std::shared_ptr<Run> RequireRun() const;

  mutable SpinLock runLock_;
  std::shared_ptr<Run> run_ GUARDED_BY(runLock_);
  // Start and Stop are not concurrent.
  std::vector<std::thread> ioThreads_;

  // Set in the constructor, then read-only.
  const std::unique_ptr<TcpMessageFactory> messageFactory_;
  const std::unique_ptr<SecureContextFactory> tlsContextFactory_;
  const std::string proxySettings_;
  const std::string scheme_;

  mutable SpinLock compressorLock_;
  std::shared_ptr<TcpMessageCompressor> compressor_ GUARDED_BY(compressorLock_);

  // Set in the constructor, then read-only.
  const std::shared_ptr<TcpTransportConfig> config_;
  const ProxyResolverFactory proxyResolverFactory_;
  const AcceptedConnectionFactory acceptedConnectionFactory_;
  const OutgoingConnectionFactory connectionFactory_;
  const std::string name_;
};

/// The frame of one outgoing actor message: the serialised body, its type
/// id, priority and the two names; null when `message` is null, not
/// Serializable, or the serializer gives nothing. The frame keeps the
/// message when the body's large fields go out from it in place. Throws what
/// the serializer throws.
std::unique_ptr<TcpActorMessage> CreateTcpActorMessage(const MessageSerializer& serializer,
                                                       std::unique_ptr<Message> message,
                                                       const std::string& senderName,
                                                       const std::string& destinationName);

/// `text` without its space characters (0x20); other white space stays.
std::string RemoveSpaces(const std::string& text);
