// A real HTTP file server for the tests of the HTTP store: Debian's
// nginx-light serving a directory of its own on 127.0.0.1, over plain HTTP
// and over TLS with a certificate of the test CA. nginx cannot bind port 0
// and report the port, so the test process binds the listening sockets
// itself (ephemeral ports) and hands them down through nginx's own
// inheritance ("NGINX=fd;fd;"): connections queue on them from the start,
// so there is nothing to wait for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "TempDir.h"
#include "TestCertificates.h"

extern char** environ;

namespace test_support {

/// Started by the constructor, stopped by the destructor; a test process
/// that dies takes the server with it (the parent-death signal). `locations`
/// is put verbatim inside both server blocks (extra "location" blocks).
class NginxPeer {
 public:
  explicit NginxPeer(const std::string& nginx, const std::string& locations = "") {
    const std::filesystem::path root = Root();
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(Dir() / "tmp");
    const int plain = Listen(&port_);
    const int tls = Listen(&tlsPort_);
    WriteTls();
    const std::string prefix = directory_.Path().string();
    std::ofstream(prefix + "/nginx.conf")
        << "daemon off; master_process on; worker_processes 1;\n"
        << "pid " << prefix << "/nginx.pid; error_log " << prefix << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; default_type application/octet-stream;\n"
        << "  client_body_temp_path " << prefix << "/tmp; proxy_temp_path " << prefix << "/tmp;\n"
        << "  fastcgi_temp_path " << prefix << "/tmp; uwsgi_temp_path " << prefix << "/tmp;\n"
        << "  scgi_temp_path " << prefix << "/tmp;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << root.string() << ";\n"
        << locations << "\n  }\n"
        << "  server { listen 127.0.0.1:" << tlsPort_ << " ssl; root " << root.string() << ";\n"
        << "    ssl_certificate " << prefix << "/cert.pem; ssl_certificate_key " << prefix << "/key.pem;\n"
        << locations << "\n  }\n"
        << "}\n";
    std::vector<std::string> args = {nginx, "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).rfind("NGINX=", 0) != 0) {
        environment.emplace_back(*entry);
      }
    }
    environment.push_back("NGINX=" + std::to_string(plain) + ";" + std::to_string(tls) + ";");
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) {
        ::_exit(1);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(plain);
    ::close(tls);
  }

  ~NginxPeer() {
    // A forked child leaves the server to the process that started it.
    if (!directory_.OwnedByThisProcess()) {
      return;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  bool Started() const { return pid_ > 0 && port_ != 0 && tlsPort_ != 0; }
  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }
  /// The directory the server serves.
  std::filesystem::path Root() const { return Dir() / "root"; }
  /// The PEM file of the CA that issued the server's certificate.
  std::string CaFile() const { return (Dir() / "ca.pem").string(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string TlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
  }

  /// Writes `bytes` as the file at `path` (below the root).
  void Put(const std::string& path, const std::string& bytes) const {
    const std::filesystem::path file = Root() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path Dir() const { return std::filesystem::path(directory_.Path().string()); }

  // A listening socket on 127.0.0.1 at an ephemeral port, inherited by the
  // server (not close-on-exec).
  static int Listen(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 256) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return fd;
    }
    *port = ntohs(address.sin_port);
    return fd;
  }

  void WriteTls() const {
    CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
    CryptoTest::CertSpec spec;
    spec.commonName = "127.0.0.1";
    spec.dnsName = "localhost";
    const CryptoTest::Cert leaf = pki.Leaf(spec);
    X509* x = leaf.get();
    // The tests reach the server by address: the certificate names it.
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* ip = GENERAL_NAME_new();
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ASN1_OCTET_STRING_set(octets, loopback, 4);
    GENERAL_NAME_set0_value(ip, GEN_IPADD, octets);
    sk_GENERAL_NAME_push(names, ip);
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
    GENERAL_NAMES_free(names);
    X509_sign(x, pki.CaKey(), EVP_sha256());
    const std::string prefix = directory_.Path().string();
    std::ofstream(prefix + "/cert.pem") << CryptoTest::CertificatePem(x);
    std::ofstream(prefix + "/key.pem") << pki.LeafKeyPem();
    std::ofstream(prefix + "/ca.pem") << pki.CaPem();
  }

  TempDir directory_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
};

}  // namespace test_support
