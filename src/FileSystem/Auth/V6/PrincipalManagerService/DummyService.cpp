#include "FileSystem/Auth/V6/PrincipalManagerService/DummyService.h"

namespace Auth::V6 {

DummyService::DummyService() : ServiceBase(kKeyStackVersion, kThrottlerLimit) {}

DummyService::~DummyService() = default;

void DummyService::HandleRequest(std::unique_ptr<RequestMessage> /*request*/) {}

}  // namespace Auth::V6
