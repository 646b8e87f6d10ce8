// How a component that is not itself a web-service client sends requests to
// the web service: the actor that knows the session's token (and certificate)
// paired with the fetcher actor, both asked afresh for every request so that
// a renewed token goes out with the next one.
#pragma once

#include <optional>
#include <string>

#include "Actors/ActorRef.h"
#include "WebService/WebServiceFetcherBase.h"

/// A plain value; copies share the two references. Every operation awaits
/// the two actors, so it runs only inside a call of a resumable actor (else
/// InternalErrorException "Async/Await call outside the context of a
/// resumable actor."); the actors' failures reach the caller unchanged.
class WebServiceCaller {
 public:
  /// `headers` serves WebServiceHeaders, `fetcher` WebServiceFetcherBase.
  WebServiceCaller(ActorRef headers, ActorRef fetcher);

  /// Whether the fetcher has a service address and the headers actor is
  /// starting or running; the headers actor is not asked when there is no
  /// address. Reports no error for a missing address.
  bool IsReady() const;
  /// The request of `method` to `path`: the token always (also an empty
  /// one), the body only when given, the certificate only when the headers
  /// actor has one; nothing else.
  FetchParams MakeFetchParams(const std::string& method, const std::string& path,
                              std::optional<std::string> body) const;
  /// POST of the object's compact JSON text; no answer body expected.
  void PostNoContent(const std::string& path, const JsonObjectPtr& body) const;
  /// GET without a body; the answer's JSON object.
  JsonObjectPtr GetJson(const std::string& path) const;
  /// POST of the object's compact JSON text; the answer's JSON object.
  JsonObjectPtr PostJson(const std::string& path, const JsonObjectPtr& body) const;

 private:
  ActorRef headers_;
  ActorRef fetcher_;
};
