#include "Actors/Transport.h"

#include "Actors/DirectTransport.h"

Transport::~Transport() = default;

std::string MakeUri(const std::string& id, const std::string& name, const std::string& scheme) {
  return scheme + "://" + id + "/" + id + "/" + name;
}
