#include "KeyStore/MemKeyStore/KeyMap.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "KeyStore/Common/DefaultKeyComparator.h"

KeyMap::KeyLess::KeyLess(const KeyComparator* comparator)
    : comparator_(comparator), bytewise_(DefaultKeyComparator::IsExactly(*comparator)) {}

int KeyMap::KeyLess::Compare(MemRange a, MemRange b) const {
  return bytewise_ ? DefaultKeyComparator::CompareBytes(a, b) : comparator_->Compare(a, b);
}

KeyMap::KeyMap(std::shared_ptr<KeyComparator> comparator)
    : map_(KeyLess(comparator.get())), comparator_(std::move(comparator)) {}

KeyMap::~KeyMap() {
  // A chain as deep as the snapshots in use would otherwise be freed by one
  // nested destructor call per layer; unlinking iteratively keeps the stack
  // flat whatever the depth.
  std::shared_ptr<KeyMap> next = std::move(parent_);
  while (next != nullptr && next.use_count() == 1) {
    std::shared_ptr<KeyMap> after = std::move(next->parent_);
    next = std::move(after);
  }
}

const KeyMap::Entry& KeyMap::EndEntry() {
  static const Entry* const end = new Entry{std::make_shared<MutableBuffer>(), std::make_shared<MutableBuffer>()};
  return *end;
}

void KeyMap::Put(MemRange key, MemRange value) {
  if (key.IsEmpty()) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty."));
  }
  PutShared(std::make_shared<MutableBuffer>(key), std::make_shared<MutableBuffer>(value));
}

void KeyMap::PutShared(BufferPtr key, BufferPtr value) {
  auto it = map_.find(key->GetRange());
  if (it != map_.end()) {
    if (it->second == nullptr) {
      // A tombstone: the key comes back to life in this view.
      ++count_;
    }
    // The entry keeps its key buffer; only the value changes.
    it->second = std::move(value);
    return;
  }
  if (parent_ == nullptr || parent_->Find(key->GetRange()) == nullptr) {
    ++count_;
  }
  map_.emplace(StoredKey(std::move(key)), std::move(value));
}

void KeyMap::Delete(MemRange key) {
  auto it = map_.find(key);
  if (it == map_.end() && (parent_ == nullptr || parent_->Find(key) == nullptr)) {
    // Nothing to delete: spare the copy of the key.
    return;
  }
  DeleteShared(std::make_shared<MutableBuffer>(key));
}

void KeyMap::DeleteShared(BufferPtr key) {
  auto it = map_.find(key->GetRange());
  if (it != map_.end()) {
    if (it->second != nullptr) {
      --count_;
    }
    if (parent_ != nullptr) {
      it->second = nullptr;
    } else {
      map_.erase(it);
    }
    return;
  }
  if (parent_ != nullptr && parent_->Find(key->GetRange()) != nullptr) {
    --count_;
    map_.emplace(StoredKey(std::move(key)), nullptr);
  }
}

const BufferBase* KeyMap::Find(MemRange key) const {
  for (const KeyMap* layer = this; layer != nullptr; layer = layer->parent_.get()) {
    auto it = layer->map_.find(key);
    if (it != layer->map_.end()) {
      return it->second.get();
    }
  }
  return nullptr;
}

MemRange KeyMap::Get(MemRange key, MutableBufferBase* buffer) const {
  const BufferBase* value = Find(key);
  if (value == nullptr) {
    ORVIK_THROW(std::out_of_range("Key not found."));
  }
  const MemRange source = value->GetRange();
  if (source.IsEmpty()) {
    // Copy takes a length of 0 as "the whole source"; an empty value simply
    // has no bytes to copy.
    return MemRange(buffer->Data(), 0);
  }
  return buffer->Copy(source);
}

int64_t KeyMap::GetTotalCount() const {
  int64_t total = 0;
  for (const KeyMap* layer = this; layer != nullptr; layer = layer->parent_.get()) {
    total += layer->count_;
  }
  return total;
}

std::shared_ptr<KeyMap> KeyMap::GetSnapshotLayer() {
  if (!map_.empty() || parent_ == nullptr) {
    auto frozen = std::make_shared<KeyMap>(comparator_);
    frozen->map_.swap(map_);
    frozen->count_ = count_;
    frozen->parent_ = std::move(parent_);
    parent_ = std::move(frozen);
    count_ = 0;
  }
  return parent_;
}

void KeyMap::Clear() {
  parent_.reset();
  map_.clear();
  count_ = 0;
}

void KeyMap::FoldParent() {
  std::shared_ptr<KeyMap> parent = parent_;
  if (parent == nullptr) {
    return;
  }
  Map own(KeyLess(comparator_.get()));
  own.swap(map_);
  map_.swap(parent->map_);
  count_ = parent->count_;
  parent_ = std::move(parent->parent_);
  parent->count_ = 0;
  // Replaying through the ordinary operations recomputes the count against
  // the new parent; the view does not change.
  for (auto& [key, value] : own) {
    if (value != nullptr) {
      PutShared(key.buffer, value);
    } else {
      DeleteShared(key.buffer);
    }
  }
}

void KeyMap::ReleaseLayer(const std::shared_ptr<KeyMap>& live, const std::shared_ptr<KeyMap>& released) {
  for (KeyMap* layer = live.get(); layer != nullptr; layer = layer->parent_.get()) {
    if (layer->parent_ == released) {
      layer->FoldParent();
      return;
    }
  }
}

KeyMap::Entry KeyMap::LowerBound(MemRange key) const { return Forward(&key, true); }
KeyMap::Entry KeyMap::UpperBound(MemRange key) const { return Forward(&key, false); }
KeyMap::Entry KeyMap::ReverseLowerBound(MemRange key) const { return Reverse(&key, true); }
KeyMap::Entry KeyMap::ReverseUpperBound(MemRange key) const { return Reverse(&key, false); }
KeyMap::Entry KeyMap::First() const { return Forward(nullptr, true); }
KeyMap::Entry KeyMap::Last() const { return Reverse(nullptr, true); }

KeyMap::Entry KeyMap::Forward(const MemRange* key, bool inclusive) const {
  auto it = key == nullptr ? map_.begin() : (inclusive ? map_.lower_bound(*key) : map_.upper_bound(*key));
  Entry below = parent_ != nullptr ? parent_->Forward(key, inclusive) : EndEntry();
  const KeyLess& less = map_.key_comp();
  for (; it != map_.end(); ++it) {
    if (below.IsEnd()) {
      if (it->second != nullptr) {
        return Entry{it->first.buffer, it->second};
      }
      continue;
    }
    const int order = less.Compare(it->first.range, below.key->GetRange());
    if (order > 0) {
      return below;
    }
    if (it->second != nullptr) {
      // Below the parent's answer, or hiding it with a newer value.
      return Entry{it->first.buffer, it->second};
    }
    if (order == 0) {
      // A tombstone hides the parent's key: the parent moves on past it.
      const MemRange hidden = it->first.range;
      below = parent_->Forward(&hidden, false);
    }
  }
  return below;
}

KeyMap::Entry KeyMap::Reverse(const MemRange* key, bool inclusive) const {
  // The position after the last candidate of this layer.
  auto position = key == nullptr ? map_.end() : (inclusive ? map_.upper_bound(*key) : map_.lower_bound(*key));
  Entry below = parent_ != nullptr ? parent_->Reverse(key, inclusive) : EndEntry();
  const KeyLess& less = map_.key_comp();
  for (auto it = std::make_reverse_iterator(position); it != map_.rend(); ++it) {
    if (below.IsEnd()) {
      if (it->second != nullptr) {
        return Entry{it->first.buffer, it->second};
      }
      continue;
    }
    const int order = less.Compare(it->first.range, below.key->GetRange());
    if (order < 0) {
      return below;
    }
    if (it->second != nullptr) {
      return Entry{it->first.buffer, it->second};
    }
    if (order == 0) {
      const MemRange hidden = it->first.range;
      below = parent_->Reverse(&hidden, false);
    }
  }
  return below;
}
