#include "Actors/TcpTransport/ConnectionHttpProxy.h"

#include <sstream>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "Platform/Base64.h"

std::string BuildHttpConnectRequest(const std::string& target, const TcpProxyConfig& proxy) {
  Poco::Net::HTTPRequest request("CONNECT", target, "HTTP/1.1");
  request.setHost(target);
  request.set("Proxy-Connection", "keep-alive");
  if (!proxy.user.empty()) {
    const std::string credentials = proxy.user + ":" + proxy.password;
    request.set("Proxy-Authorization",
                "Basic " + Base64EncodeSingleLine(MemRange(credentials.data(), credentials.size())));
  }
  std::ostringstream text;
  request.write(text);
  return text.str();
}

HttpConnectResponse ParseHttpConnectResponse(std::istream& head) {
  HttpConnectResponse result;
  Poco::Net::HTTPResponse response;
  try {
    response.read(head);
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  result.parsed = true;
  result.status = static_cast<int>(response.getStatus());
  result.reason = response.getReason();
  return result;
}
