// The web service for tests as a program, for tests and tools outside the
// C++ test binaries (the Python module's tests, the demo): it serves one
// workspace with one service account and one kelsum, prints what a client
// needs as one JSON line on standard output, and serves until standard
// input closes or SIGTERM or SIGINT arrives.
//
//   orvik-test-webservice [--workspace NAME] [--account NAME] [--kelsum NAME]
//                         [--discovery HOST:PORT] [--hub HOST:PORT]
//                         [--kelsum-id ID] [--admin true|false] [--user NAME]
//                         [--user-group true|false]
//                         [--member EMAIL]
//
// `--kelsum-id` gives the kelsum the id a hub for tests already serves;
// `--admin true` makes the service account an administrator, in the
// workspace's administrators' group. `--user` adds a second service account,
// which is no administrator, for the tests of what a plain user meets;
// `--user-group true` also makes that account a member of a group of the
// workspace, which it leaves when a line "leave-group" arrives on standard
// input (the program answers with the line {"leftGroup": "<group id>"}).
// `--member` makes a user of that email (who logs in to the service with a
// random password nobody needs) a member of the workspace, as the members of
// the kelsums of the older formats are: their kelsum user is named by the
// email their workspace access token carries.
//
// The line: "url" (the service address), "caFile" (the CA that issued its
// certificate, a PEM file), "workspaceId", "workspaceName", "kelsumId",
// "kelsumName", "serviceAccountName", "accountPrincipalId" (its principal
// in the kelsums), "token" (the service account's
// token), "workspaceToken" (a workspace access token of the account's
// member), "memberPrivateKey" and "workspaceKey" (Base64) and "tokenKey"
// (the public key, PEM, that the service signs its tokens with); with
// `--user`, "userToken", "userWorkspaceToken", "userPrincipalId" and
// "userPrivateKey" (Base64) of the second account, and with `--user-group`
// "userGroupPrincipalId" and "userGroupPrivateKey" (Base64) of its group; with
// `--member`, "memberEmail", "memberPrincipalId", "memberWorkspaceToken" and
// "memberUserPrivateKey" (Base64) of that member. The tokens go to that line
// alone, never to standard error.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "KelsumTokens.h"
#include "Platform/Base64.h"
#include "TestWebService.h"

namespace {

// Of a user whose logins at the service no test makes.
std::string RandomPassword() {
  std::random_device source;
  std::ostringstream text;
  for (int i = 0; i < 4; ++i) {
    text << std::hex << source();
  }
  return text.str();
}

int Usage(const std::string& problem) {
  std::cerr << "orvik-test-webservice: " << problem << "\n"
            << "usage: orvik-test-webservice [--workspace NAME] [--account NAME] [--kelsum NAME]"
               " [--discovery HOST:PORT] [--hub HOST:PORT] [--kelsum-id ID] [--admin true|false]"
               " [--user NAME] [--user-group true|false] [--member EMAIL]\n";
  return 2;
}

// Until standard input ends or a stop signal arrives (blocked in every
// thread, read here); each whole line of standard input goes to `command`.
void ServeUntilTold(int signals, const std::function<void(const std::string&)>& command) {
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  std::string pending;
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (watched[1].revents != 0) {
      return;
    }
    if (watched[0].revents != 0) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return;
      }
      pending.append(buffer, static_cast<size_t>(got));
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        command(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {
      {"--workspace", "Demo Workspace"},
      {"--account", "demo-robot"},
      {"--kelsum", "memfs"},
      // The in-memory kelsum needs no hub: loopback addresses nobody serves.
      {"--discovery", "127.0.0.1:1"},
      {"--hub", "127.0.0.1:1"},
      // Empty: a new one.
      {"--kelsum-id", ""},
      {"--admin", "false"},
      // Empty: no second account.
      {"--user", ""},
      {"--user-group", "false"},
      // Empty: no member who is a user.
      {"--member", ""},
  };
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (options.find(name) == options.end()) {
      return Usage("unknown option " + name);
    }
    if (i + 1 >= argc) {
      return Usage(name + " needs a value");
    }
    options[name] = argv[i + 1];
  }
  if (options["--admin"] != "true" && options["--admin"] != "false") {
    return Usage("--admin is true or false");
  }
  if (options["--user-group"] != "true" && options["--user-group"] != "false") {
    return Usage("--user-group is true or false");
  }
  const bool userGroup = options["--user-group"] == "true";
  if (userGroup && options["--user"].empty()) {
    return Usage("--user-group needs --user");
  }

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Before the service starts its threads, so that they inherit the mask.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    std::cerr << "orvik-test-webservice: cannot block the stop signals\n";
    return 1;
  }
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "orvik-test-webservice: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  try {
    TestWeb::WebService service;
    const std::string workspace = service.AddWorkspace(options["--workspace"]);
    const bool admin = options["--admin"] == "true";
    const TestWeb::ServiceAccount account = service.AddServiceAccount(workspace, options["--account"], admin);
    const std::string kelsum = service.AddKelsum(workspace, options["--kelsum"], options["--discovery"],
                                                 {options["--hub"]}, options["--kelsum-id"]);
    if (admin) {
      service.AddToGroup(service.AddAdminGroup(workspace), account.member.principalId);
    }

    Poco::JSON::Object line;
    line.set("url", service.ServiceUrl());
    line.set("caFile", service.CaFile());
    line.set("workspaceId", workspace);
    line.set("workspaceName", options["--workspace"]);
    line.set("kelsumId", kelsum);
    line.set("kelsumName", options["--kelsum"]);
    line.set("serviceAccountName", options["--account"]);
    line.set("accountPrincipalId", account.member.principalId);
    line.set("token", account.token);
    // What a link by the member's workspace token carries: the token, the
    // member's private key and the workspace's common key (both Base64), and
    // the public key the service signs its tokens with.
    line.set("workspaceToken", service.IssueWorkspaceToken(account.member.memberId));
    const std::string memberKey = service.MemberPrivateKeyPem(account.member.memberId);
    line.set("memberPrivateKey", Base64EncodeSingleLine(MemRange(memberKey.data(), memberKey.size())));
    const std::string commonKey = service.WorkspaceCommonKey(workspace);
    line.set("workspaceKey", Base64EncodeSingleLine(MemRange(commonKey.data(), commonKey.size())));
    line.set("tokenKey", test_support::TestKelsumTokenPublicKey());
    std::string userPrincipal;
    std::string group;
    if (!options["--user"].empty()) {
      const TestWeb::ServiceAccount user = service.AddServiceAccount(workspace, options["--user"], false);
      userPrincipal = user.member.principalId;
      line.set("userToken", user.token);
      line.set("userWorkspaceToken", service.IssueWorkspaceToken(user.member.memberId));
      line.set("userPrincipalId", user.member.principalId);
      const std::string userKey = service.MemberPrivateKeyPem(user.member.memberId);
      line.set("userPrivateKey", Base64EncodeSingleLine(MemRange(userKey.data(), userKey.size())));
    }
    if (userGroup) {
      group = service.AddGroup(workspace);
      service.AddToGroup(group, userPrincipal);
      line.set("userGroupPrincipalId", group);
      const std::string groupKey = service.GroupPrivateKeyPem(group);
      line.set("userGroupPrivateKey", Base64EncodeSingleLine(MemRange(groupKey.data(), groupKey.size())));
    }
    if (!options["--member"].empty()) {
      const std::string& email = options["--member"];
      service.AddUser(email, RandomPassword());
      const TestWeb::Member member = service.AddMember(workspace, email, admin);
      line.set("memberEmail", email);
      line.set("memberPrincipalId", member.principalId);
      line.set("memberWorkspaceToken", service.IssueWorkspaceToken(member.memberId));
      const std::string memberKey = service.MemberPrivateKeyPem(member.memberId);
      line.set("memberUserPrivateKey", Base64EncodeSingleLine(MemRange(memberKey.data(), memberKey.size())));
    }
    std::ostringstream text;
    line.stringify(text);
    std::cout << text.str() << std::endl;

    ServeUntilTold(signals, [&](const std::string& command) {
      if (command == "leave-group" && !group.empty()) {
        service.RemoveFromGroup(group, userPrincipal);
        Poco::JSON::Object left;
        left.set("leftGroup", group);
        std::ostringstream answer;
        left.stringify(answer);
        std::cout << answer.str() << std::endl;
      } else {
        std::cerr << "orvik-test-webservice: unknown command " << command << "\n";
      }
    });
  } catch (const std::exception& e) {
    std::cerr << "orvik-test-webservice: " << e.what() << "\n";
    close(signals);
    return 1;
  }
  close(signals);
  return 0;
}
