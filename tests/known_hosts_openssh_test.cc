// The same known_hosts files given to respaldo and to OpenSSH's own ssh,
// against one real OpenSSH server on loopback: respaldo admits the server's
// key exactly when ssh does, and refuses before any password is sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/failure.h"
#include "ssh/libssh2_connection.h"
#include "support/named_cases.h"
#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaseName;
using testing::PrintTo;
using testing::read_file;
using testing::run_program;
using testing::RunResult;
using testing::SshServerOptions;
using testing::SshTestServer;
using testing::TempDir;
using testing::write_file;

// How respaldo ends up with a known_hosts file and the server's key.
enum class Verdict {
  accepted,      // logged in
  no_key,        // refused before connecting: no usable key for the host
  revoked,       // refused after the key exchange: the key is revoked
  unknown,       // refused after the key exchange: the key is not known
};

std::string describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::accepted: return "accepted";
    case Verdict::no_key: return "refused: no key for the host";
    case Verdict::revoked: return "refused: revoked";
    case Verdict::unknown: return "refused: not among the known keys";
  }
  return "?";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What the whole suite shares: one server with an Ed25519 and an ECDSA host
// key, an unrelated Ed25519 key, and a host certificate of the server's
// Ed25519 key.
struct SharedServer {
  SshTestServer server{SshServerOptions{{"ed25519", "ecdsa"}, true, "VERBOSE"}};
  std::string other_key = testing::generate_other_public_key("ed25519");
  std::string certificate;

  SharedServer() {
    TempDir dir("respaldo-ca");
    const auto made = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir.path() / "ca").string()});
    if (made.status != 0) throw std::runtime_error("ssh-keygen: " + made.err);
    write_file(dir.path() / "host.pub", server.host_public_key("ed25519") + "\n");
    const auto signed_key = run_program({"ssh-keygen", "-q", "-s", (dir.path() / "ca").string(), "-I", "respaldo-test",
                                         "-h", "-n", "127.0.0.1", (dir.path() / "host.pub").string()});
    if (signed_key.status != 0) throw std::runtime_error("ssh-keygen -s: " + signed_key.err);
    const std::string text = read_file(dir.path() / "host-cert.pub");
    certificate = text.substr(0, text.find(' ', text.find(' ') + 1));
  }
};

// The public half of a security key (sk-ssh-ed25519), a type OpenSSH reads
// and respaldo does not.
const std::string kSecurityKey =
    "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gAAAABHNzaDo=";

struct OpenSshCase {
  std::string name;
  // With {host} for "[127.0.0.1]:port", {port}, {other_port}, {key} and
  // {ecdsa} for the server's keys, {other} for an unrelated Ed25519 key and
  // {cert} for a certificate of the server's Ed25519 key.
  std::string known_hosts;
  Verdict respaldo;
  // What ssh says: whether it gets past the host key, and whether it calls
  // the key revoked.
  bool openssh_accepts;
  bool openssh_says_revoked = false;
  bool hash_names = false;  // run ssh-keygen -H over the file first
};

class KnownHostsAgainstOpenSshTest : public ::testing::TestWithParam<OpenSshCase> {
 protected:
  static void SetUpTestSuite() {
    if (testing::running_as_root()) shared_ = std::make_unique<SharedServer>();
  }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override { RESPALDO_REQUIRE_ROOT(); }

  SshTestServer& server() const { return shared_->server; }

  fs::path write_known_hosts(const OpenSshCase& c) const {
    std::string text = c.known_hosts;
    replace_all(text, "{host}", "[127.0.0.1]:{port}");
    replace_all(text, "{port}", std::to_string(server().port()));
    replace_all(text, "{other_port}", std::to_string(server().port() + 1));
    replace_all(text, "{key}", server().host_public_key("ed25519"));
    replace_all(text, "{ecdsa}", server().host_public_key("ecdsa"));
    replace_all(text, "{other}", shared_->other_key);
    replace_all(text, "{cert}", shared_->certificate);
    const fs::path file = work.path() / "known_hosts";
    write_file(file, text);
    if (c.hash_names) {
      const auto hashed = run_program({"ssh-keygen", "-q", "-H", "-f", file.string()});
      EXPECT_EQ(hashed.status, 0) << hashed.err;
      EXPECT_FALSE(contains(read_file(file), "127.0.0.1"));
    }
    return file;
  }

  RunResult run_openssh(const fs::path& known_hosts) const {
    return run_program({"ssh", "-F", "/dev/null", "-i", server().client_key().string(), "-o", "IdentitiesOnly=yes",
                        "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no", "-o",
                        "UserKnownHostsFile=" + known_hosts.string(), "-o", "GlobalKnownHostsFile=/dev/null", "-p",
                        std::to_string(server().port()), server().account().user + "@127.0.0.1", "true"},
                       {}, 60s);
  }

  // respaldo's own connection, host-key preference and check included.
  Verdict connect_respaldo(const fs::path& known_hosts, std::string& message) const {
    SshLogin login;
    login.host = "127.0.0.1";
    login.port = server().port();
    login.user = server().account().user;
    login.password = server().account().password;
    login.known_hosts_file = known_hosts.string();
    try {
      Libssh2Connection connection(login);
      connection.close();
      return Verdict::accepted;
    } catch (const SettingsError& error) {
      message = error.what();
      if (contains(message, "holds no key for") || contains(message, "only keys of types respaldo does not know")) {
        return Verdict::no_key;
      }
      ADD_FAILURE() << "unexpected settings error: " << message;
      return Verdict::unknown;
    } catch (const Failure& error) {
      message = error.what();
      if (contains(message, "is revoked in")) return Verdict::revoked;
      if (contains(message, "differs from the one in the known hosts file") || contains(message, "holds no key for")) {
        return Verdict::unknown;
      }
      ADD_FAILURE() << "unexpected failure: " << message;
      return Verdict::unknown;
    }
  }

  static std::unique_ptr<SharedServer> shared_;
  TempDir work;
};

std::unique_ptr<SharedServer> KnownHostsAgainstOpenSshTest::shared_;

TEST_P(KnownHostsAgainstOpenSshTest, RespaldoAcceptsExactlyWhenOpenSshDoes) {
  const auto& c = GetParam();
  const fs::path known_hosts = write_known_hosts(c);
  SCOPED_TRACE(read_file(known_hosts));

  const RunResult openssh = run_openssh(known_hosts);
  const bool openssh_accepted = openssh.status == 0;
  EXPECT_EQ(openssh_accepted, c.openssh_accepts) << openssh.err;
  if (!openssh_accepted) {
    EXPECT_TRUE(contains(openssh.err, "Host key verification failed")) << openssh.err;
  }
  EXPECT_EQ(contains(openssh.err, "REVOKED HOST KEY"), c.openssh_says_revoked) << openssh.err;

  const std::size_t passwords_before = count_of(server().sshd_log(), "method password");
  std::string message;
  const Verdict verdict = connect_respaldo(known_hosts, message);
  EXPECT_EQ(describe(verdict), describe(c.respaldo)) << message;
  EXPECT_EQ(verdict == Verdict::accepted, openssh_accepted) << message << "\nssh: " << openssh.err;
  // A refusal comes before the password leaves: the server never sees one.
  EXPECT_EQ(count_of(server().sshd_log(), "method password"), passwords_before + (verdict == Verdict::accepted))
      << message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, KnownHostsAgainstOpenSshTest,
    ::testing::Values(
        OpenSshCase{"PlainLine", "{host} {key}\n", Verdict::accepted, true},
        OpenSshCase{"RevokedBeforeThePlainLine", "@revoked {host} {key}\n{host} {key}\n", Verdict::no_key, false,
                    true},
        OpenSshCase{"RevokedAfterThePlainLine", "{host} {key}\n@revoked {host} {key}\n", Verdict::no_key, false, true},
        OpenSshCase{"RevokedForEveryHost", "@revoked * {key}\n{host} {key}\n", Verdict::no_key, false, true},
        OpenSshCase{"RevokedAsCertificate", "{host} {key}\n@revoked {host} {cert}\n", Verdict::no_key, false, true},
        OpenSshCase{"RevokedBesideANewKeyOfItsType", "@revoked {host} {key}\n{host} {other}\n", Verdict::revoked,
                    false, true},
        // Neither asks the server for the revoked key's type, so the server
        // presents its other key, which the file vouches for.
        OpenSshCase{"RevokedBesideAKnownKeyOfAnotherType", "@revoked * {key}\n{host} {key}\n{host} {ecdsa}\n",
                    Verdict::accepted, true},
        OpenSshCase{"RevokedForAnotherHostOnly", "@revoked [127.0.0.2]:{port} {key}\n{host} {key}\n",
                    Verdict::accepted, true},
        OpenSshCase{"HostAndItsNegation", "{host},!{host} {key}\n", Verdict::no_key, false},
        OpenSshCase{"NegationAndTheHost", "!{host},{host} {key}\n", Verdict::no_key, false},
        OpenSshCase{"NegatedWildcard", "{host},![127.0.0.*]:* {key}\n", Verdict::no_key, false},
        OpenSshCase{"EveryHost", "* {key}\n", Verdict::accepted, true},
        OpenSshCase{"QuestionMarkInTheAddress", "[127.0.0.?]:{port} {key}\n", Verdict::accepted, true},
        OpenSshCase{"StarInTheAddress", "[127.0.0.*]:{port} {key}\n", Verdict::accepted, true},
        OpenSshCase{"QuestionMarkForTwoDigits", "[127.0.0.??]:{port} {key}\n", Verdict::no_key, false},
        OpenSshCase{"AmongOtherHosts", "backup.test,{host},10.0.0.1 {key}\n", Verdict::accepted, true},
        OpenSshCase{"HashedName", "{host} {key}\n", Verdict::accepted, true, false, true},
        OpenSshCase{"HashedNameOfAnotherPort", "[127.0.0.1]:{other_port} {key}\n", Verdict::no_key, false, false,
                    true},
        OpenSshCase{"CertAuthorityOnly", "@cert-authority {host} {key}\n", Verdict::no_key, false},
        OpenSshCase{"CertAuthorityAndThePlainLine", "@cert-authority {host} {key}\n{host} {key}\n", Verdict::accepted,
                    true},
        OpenSshCase{"CertificateInsteadOfTheKey", "{host} {cert}\n", Verdict::no_key, false},
        OpenSshCase{"WrongKey", "{host} {other}\n", Verdict::unknown, false},
        OpenSshCase{"OtherHost", "[127.0.0.2]:{port} {key}\n", Verdict::no_key, false},
        // ssh looks the server up under its plain name too when no unmarked
        // line names it with its port.
        OpenSshCase{"DefaultPortForm", "127.0.0.1 {key}\n", Verdict::accepted, true},
        OpenSshCase{"DefaultPortFormWhenThePortFormHasAnotherKey", "{host} {other}\n127.0.0.1 {key}\n",
                    Verdict::unknown, false},
        OpenSshCase{"DefaultPortFormWhenThePortFormHasASecurityKey",
                    "{host} sk-ssh-ed25519@openssh.com " + kSecurityKey + "\n127.0.0.1 {key}\n", Verdict::no_key,
                    false},
        OpenSshCase{"DefaultPortFormRevokedUnderThePortForm", "@revoked {host} {key}\n127.0.0.1 {key}\n",
                    Verdict::no_key, false, true},
        OpenSshCase{"DefaultPortFormRevokedUnderThePlainName", "@revoked 127.0.0.1 {key}\n127.0.0.1 {key}\n",
                    Verdict::no_key, false, true},
        OpenSshCase{"CommentsAndBlankLines", "# the backup server\n\n  \t\n{host} {key} root@backup\n# end\n",
                    Verdict::accepted, true},
        OpenSshCase{"CrLfLines", "# the backup server\r\n\r\n{host} {key}\r\n", Verdict::accepted, true},
        OpenSshCase{"UnreadableLinesAround", "@revoke {host} {key}\n{host}\n{host} {key}\n@revoked\n",
                    Verdict::accepted, true}),
    CaseName());

}  // namespace
}  // namespace respaldo
