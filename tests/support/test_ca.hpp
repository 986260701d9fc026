#pragma once
// A certificate authority of the test's own and a server certificate from it for the name
// "localhost" only, made with openssl in a scratch folder. The client trusts it through
// SSL_CERT_FILE, which OpenSSL reads when the client's trust store is first set up: call trust()
// before the process makes its first secure connection.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

struct TestCa {
  std::filesystem::path dir;
  bool ok = false;

  TestCa() {
    char pattern[] = "/tmp/test-ca-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto run = [&](const std::string& cmd) {
      return std::system(("cd " + dir.string() + " && " + cmd + " >/dev/null 2>&1").c_str());
    };
    ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem") == 0 &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr") == 0 &&
         run("printf 'subjectAltName=DNS:localhost' > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
             "-CAcreateserial -days 2 -extfile ext -out server.pem") == 0;
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  void trust() const { ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1); }
  std::string certificate() const { return (dir / "server.pem").string(); }
  std::string key() const { return (dir / "server.key").string(); }
};

}  // namespace test_support
