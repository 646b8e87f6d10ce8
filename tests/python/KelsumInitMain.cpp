// orvik-test-kelsum-init: initialises a hub-backed kelsum for the Python
// module's tests, as the kelsum's first client does. A service account's
// token (read from standard input, so that it shows in no process list)
// logs in at the web service for tests, which names the kelsum; then the
// first client of the format's key stack makes it over the hub for tests:
//
// - key stack 3 (formats 7 to 11): the kelsum is started over the hub, given
//   its object store (an S3 bucket), the hub's public key, a share of its
//   root for the account and its common configuration key, and synchronised
//   to the hub. Afterwards a daemon links the kelsum as users do.
// - key stacks 1 and 2 (formats 1 to 6): the client's own initialisation
//   makes the kelsum on the bucket (`--object-store-key` its key pair) with
//   its root user, whose password `--password` gives, and pushes it to the
//   hub, which hands it the hub's public key. The client opens no format
//   below 3, so formats 1 and 2 are refused by that initialisation, as by
//   every first client ("Incompatible kelsum version.").
//
//   orvik-test-kelsum-init --web URL --web-ca FILE --kelsum NAME --hub-port N
//                          --hub-ca FILE --s3 HOST:PORT --bucket NAME --dir DIR
//                          [--kelsum-version N] [--password P]
//                          [--object-store-key ID:SECRET] [--user-principal ID]
//                          [--kelsum-user NAME]
//
// With `--user-principal` (formats 7 to 11), the member of that principal, a
// user who is no administrator, gets a share of the root too: the second line
// of standard input is its private key (PEM, Base64), which seals the share's
// entry.
//
// With `--kelsum-user` (formats 1 to 6), the root user makes a user of that
// name with the root's password an administrator of the kelsum (the user
// whom a daemon's link by the workspace token of the member of that e-mail
// logs in), and leaves it the files "/welcome.txt" and "/members/notes.txt".
// The hub must log the account's kelsum token in as "root"
// (`member-login`).
//
// The kelsum gets the format `--kelsum-version` names (11 unless told), and
// the hub that serves it must run that format's key stack.
// Prints "initialised <kelsum id>" and exits 0; a failure is one line on
// standard error and exit status 1.
#include <boost/lexical_cast.hpp>
#include <boost/uuid/string_generator.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "HubClient.h"
#include "HubClientSettings.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Platform/Base64.h"
#include "Python/PythonWebServiceClient.h"
#include "Telemetry/TelemetryActor.h"
#include "TestWebService.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "orvik-test-kelsum-init: " << problem << "\n"
            << "usage: orvik-test-kelsum-init --web URL --web-ca FILE --kelsum NAME --hub-port N --hub-ca FILE"
               " --s3 HOST:PORT --bucket NAME --dir DIR [--kelsum-version N] [--password P]"
               " [--object-store-key ID:SECRET] [--user-principal ID] [--kelsum-user NAME]"
               " (the token on standard input)\n";
  return 2;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    ORVIK_THROW(InvalidArgumentException("Cannot read " + path));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SecureString Decoded(const SecureString& base64) {
  const std::string bytes = Base64Decode(std::string(base64.data(), base64.size()));
  return SecureString(bytes.data(), bytes.size());
}

/// The member's own key seals the access entry of its share.
class Sealer final : public Auth::UserCryptoProvider {
 public:
  Sealer(Auth::PrincipalId id, const std::string& privatePem, KelsumVersion version)
      : id_(id), key_(CreateRSACryptoHelperFromPrivateKey(privatePem, version)) {}
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<Auth::PrincipalId>& ids) override {
    Auth::PrincipalCryptoList found;
    for (const Auth::PrincipalId& id : ids) {
      if (id == id_) {
        found.emplace_back(id, key_);
      }
    }
    return found;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const Auth::PrincipalId&) const override {
    ORVIK_THROW(NotImplementedException());
  }

 private:
  Auth::PrincipalId id_;
  std::shared_ptr<RSACryptoBase> key_;
};

class GrantWork {
 public:
  virtual ~GrantWork() = default;
  virtual void GrantRoot(const Auth::PrincipalId& principal, const ShareAccess& root) = 0;
};

/// Writes the grant inside a call of its own actor, which awaits the store.
class Granter final : public CallableActor<GrantWork> {
 public:
  Granter(ActorRef store, Auth::PrincipalId principal, const std::string& privatePem, KelsumVersion version)
      : sealer_(principal, privatePem, version), store_(std::move(store), 0), manager_(sealer_, store_) {}
  void GrantRoot(const Auth::PrincipalId& principal, const ShareAccess& root) override {
    manager_.PutAccessEntry(principal, root, nullptr);
  }

 private:
  Sealer sealer_;
  AwaitingSnapshotTupleKeyStore store_;
  Auth::AccessManager manager_;
};

using Options = std::map<std::string, std::string>;

/// The service account's login at the web service, as every first client
/// has it: the credentials a link of the kelsum it names carries.
Auth::UserCredentials LogIn(Options& options, const std::string& token) {
  TestWeb::WebService::TrustInProcess(options["--web-ca"]);
  using PythonModule::PythonWebServiceClient;
  const PythonWebServiceClient web(options["--web"]);
  const auto account = web.AuthenticateServiceAccount(SecureString(token.data(), token.size()));
  const auto keys = web.GetMemberKeys(account);
  const auto kelsum = web.FindKelsumByName(account.workspaceId, options["--kelsum"], keys.accessKey);
  const Auth::KelsumLinkParams link = PythonWebServiceClient::DeriveLinkParams(account, keys, kelsum);

  Auth::UserCredentials credentials;
  credentials.name = web.GetServiceAccount(keys.accessKey).name;
  credentials.crypto.kelsumId = link.kelsumId;
  credentials.crypto.privateKey = Decoded(link.privateKey);
  credentials.crypto.kelsumKey = Decoded(link.workspaceKey);
  credentials.crypto.token = link.workspaceToken;
  credentials.crypto.webServiceUrl = options["--web"];
  return credentials;
}

std::unique_ptr<TestHub::HubClient> HubOf(Options& options, const std::string& kelsumId) {
  return std::make_unique<TestHub::HubClient>(ReadFile(options["--hub-ca"]), kelsumId,
                                              static_cast<uint16_t>(std::stoul(options["--hub-port"])));
}

/// The share `root` for `principal`, sealed with `privatePem`: the entry
/// written in the layout of the kelsum's format.
void GrantRoot(ActorSystem& system, const ActorRef& store, const Auth::PrincipalId& principal,
               const std::string& privatePem, KelsumVersion version, const ShareAccess& root) {
  const ActorRef granter = system.CreateActorOf(
      system.GetDispatcher(), "Granter",
      [store, principal, &privatePem, version] { return new Granter(store, principal, privatePem, version); });
  CallExternal(0, granter, &GrantWork::GrantRoot, principal, root);
  system.StopActor(granter, std::chrono::seconds(30));
}

/// The plain user of `--user-principal`, and its private key.
struct PlainUser {
  std::string principalId;
  std::string privatePem;
};

constexpr char kWelcomePath[] = "/welcome.txt";
constexpr char kNotesPath[] = "/members/notes.txt";
constexpr char kWelcomeText[] = "left by the root user for the members\n";

/// The root user, logged in as a daemon's link logs its user in (at the hub
/// by the account's kelsum token, in the kelsum by name and password), makes
/// `name` a user with `password` and an administrator, who sees every file,
/// and leaves the member a file at the root and one in a directory of the
/// root's; the hub and the bucket get all of it.
void AddAdministrator(FileSystemClient& client, const Auth::UserCredentials& login, const std::string& name,
                      const SecureString& password) {
  Auth::UserCredentials root = login;
  root.name = "root";
  root.password = password;
  LogCapture session("ServerSession");
  client.Start(root, {});
  if (!session.WaitFor("Server connection set to:", std::chrono::seconds(60))) {
    ORVIK_THROW(InvalidStateException("The client reached no hub"));
  }
  const ActorRef users = client.GetComponents().userSession;
  Auth::PrincipalKey user;
  user.name = name;
  CallExternal(0, users, &Auth::V6::ClientPrincipalManager::CreateUser, Auth::V6::NewUserRequest{user, password},
               Auth::V6::PrincipalProfile{});
  CallExternal(0, users, &Auth::V6::ClientPrincipalManager::AddRole, user, std::string("$admin"));
  FileSystemAspects& files = *client.GetFileSystemAspects();
  files.Close(files.CreateDir("/members"));
  for (const char* path : {kWelcomePath, kNotesPath}) {
    const FileHandle handle = files.Create(path, {});
    files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId},
                MemRange(kWelcomeText, sizeof kWelcomeText - 1), 0);
    files.Close(handle);
  }
  files.FlushAll();
  CallExternal(0, client.GetComponents().dataCache, &BlockStore::CacheControl::FlushCache);
  CallExternal(0, client.GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  client.Stop();
}

/// Formats 1 to 6: the client's own initialisation, which the hub's public
/// key lets it seal the kelsum's keys for, makes the kelsum and its root
/// user and pushes both to the hub.
void InitialiseOlderFormat(Options& options, const Auth::UserCredentials& login, KelsumVersion version) {
  const std::string& key = options["--object-store-key"];
  const size_t colon = key.find(':');
  if (options["--password"].empty() || colon == std::string::npos) {
    ORVIK_THROW(InvalidArgumentException("Formats below 7 need --password and --object-store-key ID:SECRET"));
  }
  const std::unique_ptr<TestHub::HubClient> hub = HubOf(options, login.crypto.kelsumId);
  auto client = std::make_unique<FileSystemClient>(
      test_support::HubClientSettings(*hub, options["--dir"], login.crypto.kelsumId, options["--kelsum"]));
  client->InitializeFileSystem({{"kelsumVersion", std::to_string(version.Value())},
                                {"encryptionMode", "encrypted"},
                                {"password", options["--password"]},
                                {"objectStore", "s3"},
                                {"provider", "aws"},
                                {"region", "us-east-1"},
                                {"endpoint", options["--s3"]},
                                {"protocol", "http"},
                                {"bucketName", options["--bucket"]},
                                {"accessKeyId", key.substr(0, colon)},
                                {"secretKey", key.substr(colon + 1)}});
  if (!options["--kelsum-user"].empty()) {
    AddAdministrator(*client, login, options["--kelsum-user"], SecureString(options["--password"]));
  }
  client.reset();
}

/// Formats 7 to 11.
void InitialiseKeyStackThree(Options& options, const Auth::UserCredentials& account, KelsumVersion version,
                             const std::optional<PlainUser>& plainUser) {
  const Auth::UserCredentials& credentials = account;
  const std::string privatePem(credentials.crypto.privateKey.data(), credentials.crypto.privateKey.size());
  const std::unique_ptr<TestHub::HubClient> hubClient = HubOf(options, credentials.crypto.kelsumId);
  TestHub::HubClient& hub = *hubClient;
  const boost::filesystem::path dir = options["--dir"];
  auto client = std::make_unique<FileSystemClient>(
      test_support::HubClientSettings(hub, dir, credentials.crypto.kelsumId, options["--kelsum"]));
  try {
    client->Start(credentials, {});
    ORVIK_THROW(InvalidStateException("The kelsum is initialised already"));
  } catch (const InvalidStateException&) {
    // An uninitialised kelsum refuses the start, but its settings are
    // reachable through the client's configuration manager.
  }
  const ActorRef config = client->GetComponents().configManager;
  // The hub for tests opens nothing sealed for it: a fresh key pair's public
  // half stands for the hub's key.
  const std::string hubPublicKey = CreateRSACryptoHelperWithNewKey(version)->ExportKeyPair().first;
  const Config::SettingList settings{
      Config::Setting("KelsumInit.kelsumVersion", static_cast<uint32_t>(version.Value())),
      Config::Setting("KelsumInit.serverRSAPublic", hubPublicKey),
      Config::Setting("KelsumConfig.objectStore", std::string("s3")),
      Config::Setting("KelsumConfig.bucketName", options["--bucket"]),
      Config::Setting("KelsumConfig.provider", std::string("aws")),
      Config::Setting("KelsumConfig.region", std::string("us-east-1")),
      Config::Setting("KelsumConfig.endpoint", options["--s3"]),
      Config::Setting("KelsumConfig.protocol", std::string("http"))};
  CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig, settings);

  ActorSystem& system = hub.System();
  const ActorRef identity = system.GetActorRef("IdServiceActor");

  // The account's share of the root, written through the metadata store of
  // the running client, which pushes it to the hub.
  const Auth::LoginEnvironmentData login = CallExternal(0, identity, &Auth::IdService::GetLoginEnvironment);
  // The entry is written in the layout of the kelsum's format, which the
  // refused start left undecided.
  GetKelsumContext() = KelsumContext(version);
  const ActorRef store = client->GetComponents().keyStore;
  CallExternal(0, store, &MetaStoreIndexControl::RegisterIndex, Auth::AuthIndexBuilder::GetBuilderFunc());
  // One share of the root, whose keys open the names below it for each
  // principal that holds it.
  const AESCrypto cipher;
  ShareAccess root;
  root.rootId = FileId::Root();
  root.name = std::string("root");
  root.access.fwdKey = cipher.GenerateKey();
  root.access.bwdKey = cipher.GenerateKey();
  root.access.permissions = Permissions{1, 2};
  GrantRoot(system, store, login.principalId, privatePem, version, root);
  if (plainUser) {
    GrantRoot(system, store, boost::uuids::string_generator()(plainUser->principalId), plainUser->privatePem,
              version, root);
  }
  client->Stop();

  // Started again, the client reads what it stored and hands all of it to
  // the hub, where a daemon's fresh node finds it.
  LogCapture session("ServerSession");
  client->Start(credentials, {});
  if (!session.WaitFor("Server connection set to:", std::chrono::seconds(60))) {
    ORVIK_THROW(InvalidStateException("The client reached no hub"));
  }
  // The kelsum's common configuration key, made as a new kelsum's
  // initialisation makes it: by a configuration manager that holds the
  // user's keys and the hub's public key.
  const std::shared_ptr<Auth::LoggedInUser> user = client->GetLoggedInUser();
  if (user == nullptr || user->crypto == nullptr) {
    ORVIK_THROW(InvalidStateException("The client holds no login"));
  }
  FileSystemInitHelper::LogInAndInitializeConfigManager(client->GetComponents().configManager, user->crypto,
                                                        version);
  // The rules a kelsum's first client writes, as a real initialisation does,
  // once the configuration manager holds the keys they are sealed with.
  CallExternal(0, client->GetComponents().configManager, &ConfigManagerBase::SetGlobalConfig,
               FileSystemClient::InitialConfiguration());
  CallExternal(0, client->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  client->Stop();
  client.reset();
}

void Initialise(Options& options, const std::string& token, KelsumVersion version,
                const std::optional<PlainUser>& plainUser) {
  // The format the kelsum gets, and the key stack of the hub that serves it.
  const KeyStackVersion keyStack = MakeKeyStackVersion(version);
  CurrentKeyStackVersion().store(keyStack);
  GetKelsumContext() = KelsumContext(version);
  const Auth::UserCredentials login = LogIn(options, token);
  if (keyStack == KeyStackV3) {
    InitialiseKeyStackThree(options, login, version, plainUser);
  } else {
    if (plainUser) {
      ORVIK_THROW(InvalidArgumentException("--user-principal needs a format of 7 or later"));
    }
    InitialiseOlderFormat(options, login, version);
  }
  std::cout << "initialised " << login.crypto.kelsumId << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Every option is required but the format.
  Options options;
  for (const char* name : {"--web", "--web-ca", "--kelsum", "--hub-port", "--hub-ca", "--s3", "--bucket", "--dir"}) {
    options[name] = "";
  }
  // Needed by the formats below 7 only.
  const std::set<std::string> optional{"--password", "--object-store-key", "--kelsum-user"};
  for (const std::string& name : optional) {
    options[name] = "";
  }
  KelsumVersion version = KelsumVersion::V11;
  std::optional<PlainUser> user;
  for (int i = 1; i < argc; i += 2) {
    if (std::string(argv[i]) == "--user-principal" && i + 1 < argc) {
      user = PlainUser{argv[i + 1], ""};
      continue;
    }
    if (std::string(argv[i]) == "--kelsum-version" && i + 1 < argc) {
      try {
        version = KelsumVersion(static_cast<uint16_t>(std::stoul(argv[i + 1])));
      } catch (const std::logic_error&) {
        return Usage("--kelsum-version needs a number");
      }
      if (version < KelsumVersion(1) || KelsumVersion::V11 < version) {
        return Usage("no kelsum format " + std::string(argv[i + 1]) + ": 1 to 11");
      }
      continue;
    }
    const std::string name = argv[i];
    if (options.find(name) == options.end()) {
      return Usage("unknown option " + name);
    }
    if (i + 1 >= argc) {
      return Usage(name + " needs a value");
    }
    options[name] = argv[i + 1];
  }
  for (const auto& [name, value] : options) {
    if (value.empty() && optional.count(name) == 0) {
      return Usage(name + " is missing");
    }
  }
  std::string token;
  std::getline(std::cin, token);
  if (token.empty()) {
    return Usage("no token on standard input");
  }
  if (user) {
    std::string key;
    std::getline(std::cin, key);
    user->privatePem = Base64Decode(key);
    if (user->privatePem.empty()) {
      return Usage("no private key of the user on standard input");
    }
  }
  try {
    Initialise(options, token, version, user);
  } catch (const std::exception& e) {
    std::cerr << "orvik-test-kelsum-init: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
