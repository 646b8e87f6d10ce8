#include "Daemon/V1Rest.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Daemon/Daemon.h"

V1Rest::V1Rest(Daemon* daemon) : daemon_(daemon) {}

void V1Rest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& /*parameters*/,
                     std::istream* /*in*/, std::ostream* out) {
  if (!path.empty()) {
    ORVIK_THROW(HttpErrorException("", 404));
  }
  Poco::JSON::Object document;
  if (daemon_->CarriesRestSecret(headers)) {
    document.set("kelsums", ListKelsums());
  }
  document.stringify(*out, 4);
}

JsonArrayPtr V1Rest::ListKelsums() {
  JsonArrayPtr list = new Poco::JSON::Array();
  const DaemonStatus status = daemon_->GetStatus();
  if (!status.kelsum.name.empty()) {
    list->add(status.kelsum.name);
  }
  return list;
}
