#include "Actors/TcpTransport/TcpTransportRest.h"

#include <array>
#include <locale>
#include <ostream>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransport.h"

namespace {

const std::string& OriginName(TcpConnectionDirection direction) {
  static const std::array<std::string, 3> names = {"none", "local", "remote"};
  const auto index = static_cast<size_t>(direction);
  return index < names.size() ? names[index] : names[0];
}

const std::string& StateName(TcpConnectionState state) {
  static const std::array<std::string, 6> names = {"initialized", "connecting",    "reconnecting",
                                                   "connected",   "disconnecting", "disconnected"};
  const auto index = static_cast<size_t>(state);
  return index < names.size() ? names[index] : names[0];
}

std::string EndpointInClassicLocale(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << endpoint;
  return text.str();
}

Poco::JSON::Object::Ptr ConnectionObject(const TcpConnectionInfo& info) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  object->set("bytesRecieved", info.bytesReceived);
  object->set("bytesSent", info.bytesSent);
  object->set("localEndpoint", EndpointInClassicLocale(info.localEndpoint));
  object->set("messagesReceived", info.messagesReceived);
  object->set("messagesSent", info.messagesSent);
  object->set("origin", OriginName(info.direction));
  object->set("remoteEndpoint", info.remote.name);
  object->set("state", StateName(info.state));
  return object;
}

Poco::JSON::Object::Ptr HostObject(const TcpHostInfo& info) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  object->set("activePath", ConnectionObject(info.activePath));
  Poco::JSON::Array::Ptr connections = new Poco::JSON::Array();
  for (const TcpConnectionInfo& connection : info.connections) {
    connections->add(ConnectionObject(connection));
  }
  object->set("connections", connections);
  object->set("hostname", info.name);
  return object;
}

}  // namespace

TcpTransportRest::TcpTransportRest(TcpTransport* owner) : transport_(owner) {}

void TcpTransportRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  constexpr unsigned kIndent = 4;
  if (path == "active") {
    const auto hosts = transport_->GetHostsInfo();
    Poco::JSON::Array::Ptr connections = new Poco::JSON::Array();
    for (const TcpHostInfo& host : *hosts) {
      const TcpConnectionInfo& active = host.activePath;
      if (active.state == TcpConnectionState::Connected && active.messagesSent + active.messagesReceived != 0) {
        connections->add(ConnectionObject(active));
      }
    }
    Poco::JSON::Object object;
    object.set("connections", connections);
    object.stringify(*out, kIndent);
    return;
  }
  if (path == "conns" || path == "connections") {
    const auto hosts = transport_->GetHostsInfo();
    Poco::JSON::Array array;
    for (const TcpHostInfo& host : *hosts) {
      array.add(HostObject(host));
    }
    array.stringify(*out, kIndent);
    return;
  }
  if (path == "compression") {
    const CompressionStats stats = transport_->GetCompressionStats();
    Poco::JSON::Object object;
    object.set("compressedBytesIn", stats.compressedBytesIn);
    object.set("compressedBytesOut", stats.compressedBytesOut);
    object.set("concurrency", 1);
    object.set("enabled", stats.enabled);
    object.set("totalBytesIn", stats.totalBytesIn);
    object.set("totalBytesOut", stats.totalBytesOut);
    object.set("uncompressedBytesIn", stats.uncompressedBytesIn);
    object.set("uncompressedBytesOut", stats.uncompressedBytesOut);
    object.stringify(*out, kIndent);
    return;
  }
  if (path == "errors") {
    const TcpMessageErrorCounters& counters = TcpMessageErrorCounters::Instance();
    Poco::JSON::Object object;
    object.set("bodyTooLong", counters.bodyTooLong.load());
    object.set("headerTooShort", counters.headerTooShort.load());
    object.set("invalidHeaderLength", counters.invalidHeaderLength.load());
    object.set("invalidMessageType", counters.invalidMessageType.load());
    object.set("invalidOptHeader", counters.invalidOptHeader.load());
    object.set("noBody", counters.noBody.load());
    object.stringify(*out, kIndent);
    return;
  }
  DefaultHttpHandler(path, headers, parameters, in, out);
}
