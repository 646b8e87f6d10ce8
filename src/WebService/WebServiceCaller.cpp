#include "WebService/WebServiceCaller.h"

#include <sstream>
#include <utility>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>

#include "Actors/ActorState.h"
#include "Actors/CallAsync.h"
#include "WebService/WebServiceHeaders.h"

namespace {

std::string CompactText(const JsonObjectPtr& body) {
  std::ostringstream text;
  body->stringify(text);
  return text.str();
}

}  // namespace

WebServiceCaller::WebServiceCaller(ActorRef headers, ActorRef fetcher)
    : headers_(std::move(headers)), fetcher_(std::move(fetcher)) {}

bool WebServiceCaller::IsReady() const {
  if (AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::GetServiceUrl).empty()) {
    return false;
  }
  if (headers_ == nullptr) {
    return false;
  }
  const ActorState state = headers_->GetState();
  return state == ActorState::STARTING || state == ActorState::RUNNING;
}

FetchParams WebServiceCaller::MakeFetchParams(const std::string& method, const std::string& path,
                                              std::optional<std::string> body) const {
  SecureString token = AwaitCallInCurrentActor(headers_, &WebServiceHeaders::GetToken);
  std::optional<std::string> certificate = AwaitCallInCurrentActor(headers_, &WebServiceHeaders::GetExtraHeader);
  FetchParams params;
  params.method = method;
  params.path = path;
  params.token = std::move(token);
  if (body) {
    params.body = std::move(*body);
  }
  if (certificate) {
    params.certificate = std::move(*certificate);
  }
  return params;
}

void WebServiceCaller::PostNoContent(const std::string& path, const JsonObjectPtr& body) const {
  const FetchParams params = MakeFetchParams(Poco::Net::HTTPRequest::HTTP_POST, path, CompactText(body));
  AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::FetchNoContent, params);
}

JsonObjectPtr WebServiceCaller::GetJson(const std::string& path) const {
  const FetchParams params = MakeFetchParams(Poco::Net::HTTPRequest::HTTP_GET, path, std::nullopt);
  return AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params);
}

JsonObjectPtr WebServiceCaller::PostJson(const std::string& path, const JsonObjectPtr& body) const {
  const FetchParams params = MakeFetchParams(Poco::Net::HTTPRequest::HTTP_POST, path, CompactText(body));
  return AwaitCallInCurrentActor(fetcher_, &WebServiceFetcherBase::Fetch, params);
}
