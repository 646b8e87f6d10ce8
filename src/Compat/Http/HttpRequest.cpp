#include "Compat/Http/HttpRequest.h"

#include <cctype>
#include <iostream>
#include <sstream>

#include "Compat/Http/HttpResponse.h"

namespace Aws {
namespace Http {

namespace {

std::string Lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

const std::string kEmpty;

}  // namespace

const char* HttpMethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::HTTP_GET:
      return "GET";
    case HttpMethod::HTTP_POST:
      return "POST";
    case HttpMethod::HTTP_DELETE:
      return "DELETE";
    case HttpMethod::HTTP_PUT:
      return "PUT";
    case HttpMethod::HTTP_HEAD:
      return "HEAD";
    case HttpMethod::HTTP_PATCH:
      return "PATCH";
  }
  return "GET";
}

const char* SchemeName(Scheme scheme) { return scheme == Scheme::HTTPS ? "https" : "http"; }

HttpRequest::HttpRequest(URI uri, HttpMethod method) : uri_(std::move(uri)), method_(method) {}

void HttpRequest::SetHeaderValue(std::string_view name, std::string value) {
  headers_[Lower(name)] = std::move(value);
}

bool HttpRequest::HasHeader(std::string_view name) const { return headers_.contains(Lower(name)); }

const std::string& HttpRequest::GetHeaderValue(std::string_view name) const {
  const auto found = headers_.find(Lower(name));
  return found == headers_.end() ? kEmpty : found->second;
}

void HttpRequest::DeleteHeader(std::string_view name) { headers_.erase(Lower(name)); }

HttpResponse::HttpResponse(std::shared_ptr<const HttpRequest> request) : request_(std::move(request)) {}

HttpResponse::~HttpResponse() = default;

bool HttpResponse::HasHeader(std::string_view name) const { return headers_.contains(Lower(name)); }

const std::string& HttpResponse::GetHeader(std::string_view name) const {
  const auto found = headers_.find(Lower(name));
  return found == headers_.end() ? kEmpty : found->second;
}

void HttpResponse::AddHeader(std::string name, std::string value) {
  auto [entry, added] = headers_.try_emplace(Lower(name), value);
  if (!added) {
    entry->second += ',';
    entry->second += value;
  }
}

void HttpResponse::SetResponseBody(std::iostream* body) { body_.reset(body); }

void HttpResponse::SetClientError(ClientErrorType type, std::string message) {
  errorType_ = type;
  errorMessage_ = std::move(message);
}

}  // namespace Http
}  // namespace Aws
