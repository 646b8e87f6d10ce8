#include "ConfigManager/ConfigProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <Poco/AutoPtr.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/JSONConfiguration.h>
#include <Poco/Util/LayeredConfiguration.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/OwnFiles.h"
#include "Platform/Unix/FileReplace.h"

namespace {

constexpr int kFileLayerPriority = -500;

// Poco's exceptions tell their detail only through displayText().
std::string ErrorText(const std::exception& error) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) {
    return poco->displayText();
  }
  return GetExceptionMessage(error);
}

// The largest configuration file read: settings, certificates and keys
// take a few KiB; more is no file of the daemon's.
constexpr std::size_t kMostConfigBytes = 16 * 1024 * 1024;

// Moves a file that could not be loaded to a name of its own beside it, so
// that the next commit, which writes the file anew, cannot take the settings
// it still holds. Never replaces an earlier kept file. The new name, or empty
// when the file could not be moved (the reason in `error`).
std::string KeepAside(int folder, const std::string& name, int& error) {
  const std::string base = name + ".damaged-" + std::to_string(::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  error = errno;
  return {};
}

}  // namespace

struct ConfigProcessor::Impl {
  Impl(ConfigProcessor& processor, Poco::Util::LayeredConfiguration& layered)
      : owner(processor), layeredConfig(layered) {}

  // Both layer events come before the change, so a throw stops it.
  void OnPropertyChanging(const void* /*sender*/, Poco::Util::AbstractConfiguration::KeyValue& keyValue) {
    if (layeredSetPending && keyValue.key() == layeredSetKey) {
      layeredSetPending = false;
      return;
    }
    HandlePropertyChange(keyValue.key());
  }
  void OnPropertyRemoving(const void* /*sender*/, const std::string& key) { HandlePropertyChange(key); }
  // A value set through the layered configuration needs no transaction: it
  // only reaches the file with the next commit. This Poco version stores
  // such a value through the layer's own setter, which raises the layer's
  // event too, so the layered configuration's event (raised just before)
  // marks the one layer event that belongs to it.
  void OnLayeredChanging(const void* /*sender*/, Poco::Util::AbstractConfiguration::KeyValue& keyValue) {
    layeredSetPending = true;
    layeredSetKey = keyValue.key();
  }
  void OnLayeredChanged(const void* /*sender*/, const Poco::Util::AbstractConfiguration::KeyValue& /*keyValue*/) {
    layeredSetPending = false;
  }

  void HandlePropertyChange(const std::string& key) const {
    if (owner.currentTransaction_ == nullptr) {
      ORVIK_THROW(AssertionFailedException("Changing config property without a transaction."), key);
    }
  }

  std::string LayerText() const {
    std::ostringstream text;
    fileLayer->save(text, 2);
    return text.str();
  }

  ConfigProcessor& owner;
  Poco::Util::LayeredConfiguration& layeredConfig;
  Poco::Path configFilePath;
  // The configuration folder, opened once; the file is read, replaced and
  // kept aside below it.
  OwnFiles::Descriptor folder;
  std::string fileName;
  Poco::AutoPtr<Poco::Util::JSONConfiguration> fileLayer;
  // The layer as it was when the current transaction began: what an abort
  // restores when the file cannot give it back.
  std::string snapshot;
  // A set through the layered configuration is under way for this key.
  bool layeredSetPending = false;
  std::string layeredSetKey;
};

ConfigProcessor::ConfigProcessor(Poco::Util::LayeredConfiguration& layeredConfig, const std::string& loggerName)
    : Logger(loggerName), impl_(std::make_unique<Impl>(*this, layeredConfig)) {
  SetConfigPath();
  impl_->fileLayer = new Poco::Util::JSONConfiguration();
  layeredConfig.addWriteable(impl_->fileLayer, kFileLayerPriority);
  impl_->fileLayer->propertyChanging += Poco::delegate(impl_.get(), &Impl::OnPropertyChanging);
  impl_->fileLayer->propertyRemoving += Poco::delegate(impl_.get(), &Impl::OnPropertyRemoving);
  layeredConfig.propertyChanging += Poco::delegate(impl_.get(), &Impl::OnLayeredChanging);
  layeredConfig.propertyChanged += Poco::delegate(impl_.get(), &Impl::OnLayeredChanged);
}

ConfigProcessor::~ConfigProcessor() {
  // Someone may still hold the layer; it must not call back into us.
  impl_->fileLayer->propertyChanging -= Poco::delegate(impl_.get(), &Impl::OnPropertyChanging);
  impl_->fileLayer->propertyRemoving -= Poco::delegate(impl_.get(), &Impl::OnPropertyRemoving);
  impl_->layeredConfig.propertyChanging -= Poco::delegate(impl_.get(), &Impl::OnLayeredChanging);
  impl_->layeredConfig.propertyChanged -= Poco::delegate(impl_.get(), &Impl::OnLayeredChanged);
  impl_->layeredConfig.removeConfiguration(impl_->fileLayer);
}

std::string ConfigProcessor::GetConfigFilePath() const { return impl_->configFilePath.toString(); }

void ConfigProcessor::SetConfigPath() {
  Poco::Util::LayeredConfiguration& config = impl_->layeredConfig;
  Poco::Path& path = impl_->configFilePath;
  const std::string folder = config.getString("configPath");
  if (folder.empty()) {
    ORVIK_LOG_ERROR(*this, "The config path is empty.");
    ORVIK_THROW(InitException());
  }
  path = Poco::Path(folder, Poco::Path::PATH_NATIVE);
  path.makeDirectory();
  try {
    impl_->folder = OwnFiles::OpenFolder(folder);
  } catch (const std::system_error& error) {
    struct stat found {};
    if (error.code().value() == ENOTDIR && ::stat(folder.c_str(), &found) == 0 && !S_ISDIR(found.st_mode)) {
      ORVIK_LOG_ERROR(*this, folder << " is not a valid config path.");
    } else {
      ORVIK_LOG_ERROR(*this, "Failed to create the config directory " << folder << ": " << ErrorText(error));
    }
    ORVIK_THROW(InitException());
  }
  if (::faccessat(impl_->folder.Get(), ".", W_OK, 0) != 0) {
    // Every commit writes the file: settings changed from now on would be
    // lost without a word.
    const int error = errno;
    ORVIK_LOG_ERROR(*this, "The config directory " << folder << " cannot be written: " << std::strerror(error));
    ORVIK_THROW(InitException());
  }
  const std::string baseName = config.hasProperty("application.executableBaseName")
                                   ? config.getString("application.executableBaseName")
                                   : config.getString("application.baseName");
  path.append(Poco::Path(baseName));
  path.setExtension("json");
  impl_->fileName = path.getFileName();
}

bool ConfigProcessor::Load() {
  const std::string path = impl_->configFilePath.toString();
  const int folder = impl_->folder.Get();
  std::optional<std::string> text;
  try {
    // Read once, through the descriptor that was judged: no one can swap
    // the file between the look and the read.
    text = OwnFiles::ReadOwnFileAt(folder, impl_->fileName, kMostConfigBytes, path);
  } catch (const std::system_error& error) {
    // Settings someone else placed there (a link, another user's file)
    // would choose what the daemon trusts; the next save puts a file of the
    // daemon's own in its place.
    ORVIK_LOG_ERROR(*this, "The configuration file " << path << " is not read (" << error.what()
                                                     << "): it is replaced at the next save");
    return false;
  }
  if (!text) {
    ORVIK_LOG_INFO(*this, "No configuration file found at " << path);
    return false;
  }
  try {
    // The layer is replaced only once the whole file has parsed.
    std::istringstream in(*text);
    impl_->fileLayer->load(in);
    ORVIK_LOG_INFO(*this, "Configuration loaded from " << path);
    return true;
  } catch (const std::exception& error) {
    const std::string failure = "Failed to load configuration: " + ErrorText(error);
    int reason = 0;
    const std::string aside = KeepAside(folder, impl_->fileName, reason);
    if (!aside.empty()) {
      ORVIK_LOG_ERROR(*this, failure << ". The file was kept as " << (Poco::Path(path).parent().toString() + aside)
                                     << " and a new one is written.");
    } else {
      ORVIK_LOG_ERROR(*this, failure << ". The file could not be kept aside: " << std::strerror(reason));
    }
    return false;
  }
}

bool ConfigProcessor::Save() {
  const std::string path = impl_->configFilePath.toString();
  std::string text;
  try {
    text = impl_->LayerText();
  } catch (const std::exception& error) {
    ORVIK_LOG_ERROR(*this, "Failed to save configuration: " << ErrorText(error));
    return false;
  }
  // A crash leaves either the old file or the new one, never a part of
  // either; the new one is its owner's alone, as the configuration keeps
  // secrets (the local REST secret among them), and takes the place of
  // whatever was at the name, a link included, which is never written
  // through.
  const FileReplaceResult written = ReplaceFileContentsAt(impl_->folder.Get(), impl_->fileName, text);
  if (!written) {
    ORVIK_LOG_ERROR(*this, "Failed to save configuration: "
                               << (written.opening ? "Cannot create a file beside " : "Cannot replace ") << path
                               << ": " << std::strerror(written.error));
    return false;
  }
  ORVIK_LOG_DEBUG(*this, "Configuration saved to " << path);
  return true;
}

void ConfigProcessor::OnBeginTransaction(Transaction* transaction) {
  if (currentTransaction_ != nullptr) {
    ORVIK_THROW(AssertionFailedException("Another transaction is in progress."));
  }
  impl_->snapshot = impl_->LayerText();
  currentTransaction_ = transaction;
}

void ConfigProcessor::CheckCurrent(const Transaction* transaction) const {
  if (transaction == nullptr || transaction != currentTransaction_) {
    ORVIK_THROW(AssertionFailedException("Invalid config transaction"));
  }
}

bool ConfigProcessor::OnCommitTransaction(const Transaction* transaction) {
  CheckCurrent(transaction);
  ORVIK_LOG_DEBUG(*this, "Persisting in-memory configuration modifications.");
  const bool saved = Save();
  currentTransaction_ = nullptr;
  impl_->snapshot.clear();
  return saved;
}

void ConfigProcessor::OnAbortTransaction(const Transaction* transaction) {
  CheckCurrent(transaction);
  ORVIK_LOG_DEBUG(*this, "Reverting in-memory configuration modifications due to abortion.");
  // The file holds the last committed state. Without a readable file (first
  // run, or the file went bad) the layer goes back to what it held when the
  // transaction began, so no aborted change survives to a later commit.
  if (!Load()) {
    std::istringstream snapshot(impl_->snapshot);
    impl_->fileLayer->load(snapshot);
  }
  currentTransaction_ = nullptr;
  impl_->snapshot.clear();
}

ConfigProcessor::Transaction::Transaction(ConfigProcessor* processor) : processor_(processor) {
  if (processor_ != nullptr) {
    processor_->OnBeginTransaction(this);
    active_ = true;
  }
}

ConfigProcessor::Transaction::~Transaction() {
  if (processor_ == nullptr || !active_) {
    return;
  }
  try {
    Commit();
  } catch (const std::exception& error) {
    // A destructor must not throw; the commit's own failures are already
    // logged by Save, so only a broken invariant can reach here.
    ORVIK_LOG_ERROR(*processor_, "Failed to commit configuration transaction: " << GetExceptionMessage(error));
  }
}

bool ConfigProcessor::Transaction::Commit() {
  if (processor_ == nullptr) {
    return true;
  }
  if (!active_) {
    ORVIK_THROW(AssertionFailedException("Transaction is not active"));
  }
  const bool saved = processor_->OnCommitTransaction(this);
  active_ = false;
  return saved;
}

void ConfigProcessor::Transaction::Abort() {
  if (processor_ == nullptr) {
    return;
  }
  if (!active_) {
    ORVIK_THROW(AssertionFailedException("Transaction is not active"));
  }
  processor_->OnAbortTransaction(this);
  active_ = false;
}
