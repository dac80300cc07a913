// Private-key parsing and the choice of authentication methods, with keys made by ssh-keygen.
#include "sshfs/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace mivo::sshfs {
namespace {

// A key file made by ssh-keygen: type, format ("" for OpenSSH's own, "PEM"), passphrase.
std::string MakeKey(const mivo::testing::TempDir& dir, const std::string& name,
                    const std::string& type, const std::string& format,
                    const std::string& passphrase) {
  // The single quotes let a passphrase hold spaces, as "s3cret phrase" does; it must not contain a
  // single quote itself. Names must differ within one directory, since ssh-keygen asks before
  // overwriting a file. The public half lands beside the key as name.pub.
  std::string cmd = "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -f " + dir.Join(name);
  if (!format.empty()) cmd += " -m " + format;
  // All output is discarded, so a failed run shows only as an empty result.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return "";
  return dir.Read(name);
}

TEST(ParsePrivateKeyTest, ReadsPlainKeysOfEachFormat) {
  mivo::testing::TempDir dir;
  struct Case {
    std::string type, format, want_type;
  };
  for (const Case& c : std::vector<Case>{{"ed25519", "", "ssh-ed25519"},
                                         {"rsa", "PEM", "ssh-rsa"},
                                         {"ecdsa", "", "ecdsa-sha2-nistp256"}}) {
    // Type plus format gives each case its own file: ed25519, rsaPEM and ecdsa.
    std::string pem = MakeKey(dir, c.type + c.format, c.type, c.format, "");
    ASSERT_FALSE(pem.empty()) << "ssh-keygen";
    auto signer = ParsePrivateKey(pem, "");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a signer.
    ASSERT_TRUE(signer) << c.type << ": " << signer.error().Text();
    EXPECT_EQ((*signer)->Type(), c.want_type);
  }
}

TEST(ParsePrivateKeyTest, EncryptedKeysNeedTheirPassphrase) {
  mivo::testing::TempDir dir;
  for (const std::string format : {"", "PEM"}) {
    // ssh-keygen writes Ed25519 keys in OpenSSH's own format even under -m PEM, so the PEM case
    // needs an RSA key.
    std::string type = format.empty() ? "ed25519" : "rsa";
    std::string pem = MakeKey(dir, "enc" + format, type, format, "s3cret phrase");
    ASSERT_FALSE(pem.empty());
    auto missing = ParsePrivateKey(pem, "");
    // ASSERT rather than EXPECT, because the error() calls that follow need a result that holds an
    // error.
    ASSERT_FALSE(missing) << format;
    EXPECT_TRUE(Is(missing.error(), ErrPassphraseMissing)) << missing.error().Text();
    EXPECT_NE(missing.error().Text().find("passphrase"), std::string::npos);

    auto wrong = ParsePrivateKey(pem, "not it");
    ASSERT_FALSE(wrong) << format;
    EXPECT_EQ(wrong.error().Text().find("not it"), std::string::npos) << "no secret in errors";

    auto right = ParsePrivateKey(pem, "s3cret phrase");
    ASSERT_TRUE(right) << format << ": " << right.error().Text();
  }
}

TEST(ParsePrivateKeyTest, GarbageAndPublicKeysAreRefused) {
  mivo::testing::TempDir dir;
  MakeKey(dir, "k", "ed25519", "", "");
  EXPECT_FALSE(ParsePrivateKey("not a key", ""));
  EXPECT_FALSE(ParsePrivateKey(dir.Read("k.pub"), ""));
  // The length is given because the literal starts with a NUL, where construction from a plain C
  // string would stop.
  EXPECT_FALSE(ParsePrivateKey(std::string("\0\xff\xfe", 3), ""));
}

TEST(SSHAuthMethodsTest, KeyFirstThenPassword) {
  mivo::testing::TempDir dir;
  SSHConfig cfg;
  cfg.PrivateKey = MakeKey(dir, "k", "ed25519", "", "");
  cfg.Password = "pw";
  auto methods = SshAuthMethods(cfg);
  ASSERT_TRUE(methods) << methods.error().Text();
  // Stops on a wrong count, as the indexing below could otherwise run past the end.
  ASSERT_EQ(methods->size(), 2u);
  EXPECT_EQ((*methods)[0].Name(), "publickey");
  EXPECT_EQ((*methods)[1].Name(), "password");
  EXPECT_EQ((*methods)[1].password, "pw");
}

TEST(SSHAuthMethodsTest, NothingToOfferOrAnUnusableKeyFails) {
  SSHConfig none;
  auto empty = SshAuthMethods(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no auth: set PrivateKey or Password");

  mivo::testing::TempDir dir;
  SSHConfig encrypted;
  // No passphrase is set in the config, so the parse error has to come out with its kind intact.
  encrypted.PrivateKey = MakeKey(dir, "e", "ed25519", "", "pass");
  auto failed = SshAuthMethods(encrypted);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrPassphraseMissing));
}

}  // namespace
}  // namespace mivo::sshfs
