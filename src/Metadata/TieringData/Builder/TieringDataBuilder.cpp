#include "Metadata/TieringData/Builder/TieringDataBuilder.h"

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Time/SystemTimeProvider.h"

namespace {

constexpr int64_t kNanosecondsPerDay = 86'400'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// An access this soon after midnight still belongs to the day before when
// the caller asks for the earlier day.
constexpr int64_t kEarlierDayUs = 600'000'000;

bool KeepsTieringData(KelsumVersion version) { return version >= KelsumVersion::V7; }

KelsumVersion Resolve(KelsumVersion version) {
  return version == KelsumVersion::Unknown ? GetKelsumContext().GetKelsumVersion() : version;
}

}  // namespace

uint64_t TieringDayStart(int64_t nanoseconds) {
  int64_t days = nanoseconds / kNanosecondsPerDay;
  if (nanoseconds % kNanosecondsPerDay < 0) {
    --days;
  }
  // Day counts fit 32 bits for any moment a clock gives; the stored value is
  // the day's start in seconds.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(days)) * kSecondsPerDay);
}

TieringDataBuilderBase::~TieringDataBuilderBase() = default;

TieringDataBuilder::TieringDataBuilder(KelsumVersion version, std::shared_ptr<SystemTimeProvider> clock)
    : version_(version), clock_(std::move(clock)) {}

TieringDataBuilder::~TieringDataBuilder() = default;

TieringData TieringDataBuilder::MakeTieringData(bool current) {
  if (!KeepsTieringData(version_)) {
    return NoTieringData;
  }
  int64_t hubUs = clock_->GetHubTime();
  if (!current) {
    hubUs -= kEarlierDayUs;
  }
  return TieringData{TieringDayStart(hubUs * 1000)};
}

void TieringDataBuilder::InstrumentedIncrement() {
  ORVIK_THROW(
      InvalidStateException("TieringDataBuilder - InstrumentedIncrement can only be used with Instrumented time"));
}

TieringDataMockBuilder::TieringDataMockBuilder(KelsumVersion version) : version_(version) {
  today_.SetInstrumented();
}

TieringDataMockBuilder::~TieringDataMockBuilder() = default;

TieringData TieringDataMockBuilder::MakeTieringData(bool /*current*/) {
  if (!KeepsTieringData(version_)) {
    return NoTieringData;
  }
  return TieringData{TieringDayStart(today_.GetToday() * 1'000'000'000)};
}

void TieringDataMockBuilder::InstrumentedIncrement() { today_.InstrumentedIncrement(); }

std::shared_ptr<TieringDataBuilderBase> TieringDataBuilderFactory::Build(const Params& params) {
  switch (params.mode) {
    case TodayProviderMode::SystemTime:
      return std::make_shared<TieringDataBuilder>(Resolve(params.version), params.clock);
    case TodayProviderMode::Instrumented:
      return std::make_shared<TieringDataMockBuilder>(Resolve(params.version));
  }
  ORVIK_THROW(
      InvalidArgumentException("Invalid TodayProviderMode: " + std::to_string(static_cast<int32_t>(params.mode))));
}
