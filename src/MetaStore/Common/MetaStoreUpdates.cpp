#include "MetaStore/Common/MetaStoreUpdates.h"

#include <ostream>
#include <sstream>
#include <utility>

#include <boost/intrusive/set.hpp>

#include "Common/Logging/LoggingSystem.h"
#include "MetaStore/Common/StageRecords.h"

namespace MetaStoreCommonInternal {

// An entry as the set allocates it: the update and its links in the tree.
struct UpdateNode : public MetaStoreUpdate, public boost::intrusive::set_base_hook<> {
  explicit UpdateNode(MetaStoreUpdate&& update) noexcept : MetaStoreUpdate(std::move(update)) {}
};

struct NodeKeyOrder {
  bool operator()(const UpdateNode& a, const UpdateNode& b) const { return a.GetKey() < b.GetKey(); }
  bool operator()(const ConstBoxedKey& a, const UpdateNode& b) const { return a < b.GetKey(); }
  bool operator()(const UpdateNode& a, const ConstBoxedKey& b) const { return a.GetKey() < b; }
};

using UpdateTree = boost::intrusive::set<UpdateNode, boost::intrusive::compare<NodeKeyOrder>,
                                         boost::intrusive::constant_time_size<false>>;

struct NodeDisposer {
  void operator()(UpdateNode* node) const noexcept { delete node; }
};

}  // namespace MetaStoreCommonInternal

using MetaStoreCommonInternal::NodeDisposer;
using MetaStoreCommonInternal::NodeKeyOrder;
using MetaStoreCommonInternal::UpdateNode;

class MetaStoreUpdates::Tree : public MetaStoreCommonInternal::UpdateTree {
 public:
  MetaStoreUpdate* Next(MetaStoreUpdate* entry) const noexcept {
    auto it = iterator_to(static_cast<UpdateNode&>(*entry));
    ++it;
    return it == end() ? nullptr : const_cast<UpdateNode*>(&*it);
  }
};

namespace {

const char* OperationName(UpdateOperation operation) {
  switch (operation) {
    case UpdateOperation::Put:
      return "put";
    case UpdateOperation::Delete:
      return "delete";
    default:
      return "invalid";
  }
}

std::string EntryText(const MetaStoreUpdate& update) {
  std::ostringstream text;
  text << update;
  return text.str();
}

}  // namespace

MetaStoreUpdate::MetaStoreUpdate(UpdateOperation operation, BoxedKey&& key, BoxedValue&& value,
                                 std::optional<BoxedValue>&& previous) noexcept
    : operation_(operation), key_(std::move(key)), value_(std::move(value)), previous_(std::move(previous)) {}

MetaStoreUpdate MetaStoreUpdate::Put(BoxedKey&& key, BoxedValue&& value,
                                     std::optional<BoxedValue>&& previous) noexcept {
  return MetaStoreUpdate(UpdateOperation::Put, std::move(key), std::move(value), std::move(previous));
}

MetaStoreUpdate MetaStoreUpdate::Delete(BoxedKey&& key, BoxedValue&& value,
                                        std::optional<BoxedValue>&& previous) noexcept {
  return MetaStoreUpdate(UpdateOperation::Delete, std::move(key), std::move(value), std::move(previous));
}

void MetaStoreUpdate::TakeChange(MetaStoreUpdate&& other) noexcept {
  operation_ = other.operation_;
  value_ = std::move(other.value_);
  previous_ = std::move(other.previous_);
}

std::ostream& operator<<(std::ostream& stream, const MetaStoreUpdate& update) {
  stream << OperationName(update.GetOperation()) << ": " << update.GetKey().ToString() << " -> "
         << update.GetValue().ToString() << " / ";
  if (update.GetPreviousValue()) {
    stream << update.GetPreviousValue()->ToString();
  } else {
    stream << "<missing>";
  }
  return stream;
}

MetaStoreUpdates::MetaStoreUpdates() : tree_(std::make_unique<Tree>()) {}

MetaStoreUpdates::MetaStoreUpdates(FetchResult& result) : MetaStoreUpdates() {
  origin_ = UpdateOrigin::RemoteData;
  if (StageIterator* it = result.GetIterator()) {
    for (; it->IsValid(); it->MoveNext()) {
      AddPut(BoxedKeyValue(it->GetKey(), it->GetValue()));
    }
  }
  SetRange(result.GetRange());
}

MetaStoreUpdates::MetaStoreUpdates(const MetaStoreUpdates& other) : MetaStoreUpdates() { *this = other; }

MetaStoreUpdates& MetaStoreUpdates::operator=(const MetaStoreUpdates& other) {
  if (this == &other) {
    return *this;
  }
  Clear();
  if (!tree_) {
    tree_ = std::make_unique<Tree>();
  }
  // The source is in key order: each copy goes in at the end.
  for (const MetaStoreUpdate& update : other) {
    tree_->insert(tree_->end(), *new UpdateNode(MetaStoreUpdate(update)));
    ++count_;
  }
  range_ = other.range_;
  origin_ = other.origin_;
  return *this;
}

MetaStoreUpdates::MetaStoreUpdates(MetaStoreUpdates&& other) noexcept
    : count_(other.count_), tree_(std::move(other.tree_)), range_(std::move(other.range_)), origin_(other.origin_) {
  other.count_ = 0;
  other.range_.reset();
}

MetaStoreUpdates& MetaStoreUpdates::operator=(MetaStoreUpdates&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  Clear();
  std::swap(tree_, other.tree_);
  std::swap(count_, other.count_);
  range_ = std::move(other.range_);
  other.range_.reset();
  origin_ = other.origin_;
  return *this;
}

MetaStoreUpdates::~MetaStoreUpdates() { Clear(); }

MetaStoreUpdate& MetaStoreUpdates::Insert(MetaStoreUpdate&& update) {
  if (!tree_) {
    tree_ = std::make_unique<Tree>();
  }
  Tree::insert_commit_data commit;
  auto [existing, fresh] = tree_->insert_check(update.GetKey(), NodeKeyOrder(), commit);
  if (fresh) {
    UpdateNode* node = new UpdateNode(std::move(update));
    tree_->insert_commit(*node, commit);
    ++count_;
    return *node;
  }
  LoggingSystem& root = LoggingSystem::Instance();
  if (root.IsEnabled(LogLevel::kDebug)) {
    ORVIK_LOG_DEBUG(root,
                    "Overwriting an existing update " << EntryText(*existing) << " with " << EntryText(update));
  }
  existing->TakeChange(std::move(update));
  return *existing;
}

MetaStoreUpdate& MetaStoreUpdates::AddPut(BoxedKey&& key, BoxedValue&& value, std::optional<BoxedValue>&& previous) {
  return Insert(MetaStoreUpdate::Put(std::move(key), std::move(value), std::move(previous)));
}

MetaStoreUpdate& MetaStoreUpdates::AddPut(BoxedKeyValue&& entry, std::optional<BoxedValue>&& previous) {
  BoxedValue value = std::move(entry.GetValue());
  return AddPut(std::move(entry.GetKey()), std::move(value), std::move(previous));
}

MetaStoreUpdate& MetaStoreUpdates::AddDelete(BoxedKeyValue&& entry, std::optional<BoxedValue>&& previous) {
  BoxedValue value = std::move(entry.GetValue());
  return Insert(MetaStoreUpdate::Delete(std::move(entry.GetKey()), std::move(value), std::move(previous)));
}

MetaStoreUpdate& MetaStoreUpdates::AddDelete(BoxedKey&& key, std::optional<BoxedValue>&& previous) {
  return Insert(MetaStoreUpdate::Delete(std::move(key), BoxedValue(), std::move(previous)));
}

void MetaStoreUpdates::EraseIf(const std::function<bool(const MetaStoreUpdate&)>& predicate) {
  if (!tree_) {
    return;
  }
  for (auto it = tree_->begin(); it != tree_->end();) {
    if (predicate(*it)) {
      it = tree_->erase_and_dispose(it, NodeDisposer());
      --count_;
    } else {
      ++it;
    }
  }
}

void MetaStoreUpdates::MergeFrom(MetaStoreUpdates& other) {
  if (&other == this || !other.tree_) {
    return;
  }
  if (!tree_) {
    tree_ = std::make_unique<Tree>();
  }
  while (!other.tree_->empty()) {
    UpdateNode& node = *other.tree_->begin();
    other.tree_->erase(other.tree_->begin());
    --other.count_;
    Tree::insert_commit_data commit;
    if (tree_->insert_check(node.GetKey(), NodeKeyOrder(), commit).second) {
      tree_->insert_commit(node, commit);
      ++count_;
    } else {
      delete &node;
    }
  }
}

void MetaStoreUpdates::Clear() noexcept {
  if (tree_) {
    tree_->clear_and_dispose(NodeDisposer());
  }
  count_ = 0;
}

MetaStoreUpdate* MetaStoreUpdates::Find(const ConstBoxedKey& key) {
  if (!tree_) {
    return nullptr;
  }
  auto it = tree_->find(key, NodeKeyOrder());
  return it == tree_->end() ? nullptr : &*it;
}

const MetaStoreUpdate* MetaStoreUpdates::Find(const ConstBoxedKey& key) const {
  return const_cast<MetaStoreUpdates*>(this)->Find(key);
}

bool MetaStoreUpdates::HasAppUpdates() const {
  if (!tree_ || tree_->empty()) {
    return false;
  }
  // Keys of one index form one run: look for the first key at or above the
  // bare index-1 key.
  const BoxedKey appStart(BoxedIndex::App, ConstTuple());
  auto it = tree_->lower_bound(appStart, NodeKeyOrder());
  return it != tree_->end() && it->GetKey().GetIndexId() == BoxedIndex::App;
}

void MetaStoreUpdates::SetRange(const BoxedRange& range) {
  if (range_) {
    range_->Assign(range);
  } else {
    range_.emplace(range);
  }
}

MetaStoreUpdates::ConstIterator MetaStoreUpdates::begin() const noexcept {
  if (!tree_ || tree_->empty()) {
    return end();
  }
  return ConstIterator(tree_.get(), const_cast<UpdateNode*>(&*tree_->begin()));
}

MetaStoreUpdates::ConstIterator MetaStoreUpdates::end() const noexcept {
  return ConstIterator(tree_.get(), nullptr);
}

MetaStoreUpdates::ConstIterator& MetaStoreUpdates::ConstIterator::operator++() noexcept {
  entry_ = tree_->Next(entry_);
  return *this;
}

std::ostream& operator<<(std::ostream& stream, MetaStoreUpdates::UpdateOrigin origin) {
  switch (origin) {
    case MetaStoreUpdates::UpdateOrigin::Local:
      return stream << "Local";
    case MetaStoreUpdates::UpdateOrigin::RemoteTime:
      return stream << "RemoteTime";
    case MetaStoreUpdates::UpdateOrigin::RemoteData:
      return stream << "RemoteData";
    default:
      return stream << "ConflictResolution";
  }
}

std::ostream& operator<<(std::ostream& stream, const MetaStoreUpdates& updates) {
  stream << "{\n";
  for (const MetaStoreUpdate& update : updates) {
    stream << update << "\n";
  }
  return stream << "}\n";
}
