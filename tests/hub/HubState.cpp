#include "HubState.h"

#include <stdexcept>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace TestHub {

namespace {

constexpr char kKelsumPrefix[] = "kelsum/";

MemRange Range(const std::string& text) { return MemRange(text.data(), text.size()); }

}  // namespace

HubState::HubState(const boost::filesystem::path& directory)
    : store_(std::make_unique<LMDBStore>(std::make_shared<DefaultKeyComparator>(),
                                         LMDBStore::kDefaultEnvironmentFlags, nullptr)) {
  store_->Open(directory / "state", PersistentKeyStore::ResourcePolicy::Keep);
}

HubState::~HubState() = default;

std::optional<int64_t> HubState::GetInteger(const std::string& key) const {
  ThreadMutexLock lock(mutex_);
  return GetIntegerLocked(key);
}

void HubState::PutInteger(const std::string& key, int64_t value) {
  ThreadMutexLock lock(mutex_);
  PutIntegerLocked(key, value);
}

int64_t HubState::AddInteger(const std::string& key, int64_t amount) {
  ThreadMutexLock lock(mutex_);
  int64_t value = 0;
  if (__builtin_add_overflow(GetIntegerLocked(key).value_or(0), amount, &value)) {
    ORVIK_THROW(InvalidArgumentException("Counter overflow: adding " + std::to_string(amount) + " to " + key));
  }
  PutIntegerLocked(key, value);
  return value;
}

int64_t HubState::ExchangeInteger(const std::string& key, int64_t value) {
  ThreadMutexLock lock(mutex_);
  const int64_t previous = GetIntegerLocked(key).value_or(0);
  PutIntegerLocked(key, value);
  return previous;
}

void HubState::AddKelsum(const std::string& kelsumId) {
  ThreadMutexLock lock(mutex_);
  PutIntegerLocked(kKelsumPrefix + kelsumId, 1);
}

std::vector<std::string> HubState::Kelsums() const {
  ThreadMutexLock lock(mutex_);
  std::vector<std::string> kelsums;
  const std::string prefix = kKelsumPrefix;
  const std::string end = prefix.substr(0, prefix.size() - 1) + static_cast<char>('/' + 1);
  auto iterator = store_->GetIterator(KeyRange(Range(prefix), Range(end)), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const MemRange key = iterator->Key();
    kelsums.emplace_back(key.Data() + prefix.size(), key.Size() - prefix.size());
  }
  return kelsums;
}

std::optional<int64_t> HubState::GetIntegerLocked(const std::string& key) const {
  if (!store_->Exists(Range(key), nullptr)) {
    return std::nullopt;
  }
  MutableBuffer buffer;
  const MemRange value = store_->Get(Range(key), &buffer, nullptr);
  return std::stoll(std::string(value.Data(), value.Size()));
}

void HubState::PutIntegerLocked(const std::string& key, int64_t value) {
  const std::string text = std::to_string(value);
  store_->Put(Range(key), Range(text));
  store_->Flush();
}

}  // namespace TestHub
