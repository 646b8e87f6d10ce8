#include "Service/TimeSyncService/TimeSyncService.h"

#include "Common/Time/Utils/TimeUtils.h"
#include "TimeSync.pb.h"

TimeSyncService::TimeSyncService(KeyStackVersion keyStackVersion)
    : ServiceBase(keyStackVersion, kConcurrencyLimit) {}

void TimeSyncService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(time_sync_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  auto response = std::make_unique<ResponseMessage>(*request);
  response->Envelope().MutableExtension(time_sync_response)->set_hubtime(Now());
  Reply(std::move(response), *request);
}

int64_t TimeSyncService::Now() { return static_cast<int64_t>(GetSystemTimeUs()); }

Actor* CreateTimeSyncService(KeyStackVersion keyStackVersion) { return new TimeSyncService(keyStackVersion); }
