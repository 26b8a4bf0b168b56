// Minisign verification against signatures made by the real minisign tool.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/minisign.h"
#include "platform/whole_file.h"
#include "updates/signing.h"

namespace {

using platform::minisign::PublicKey;
using platform::minisign::Signature;
using update_test::SigningKey;

// The shared message that the negative cases change by appending a byte or emptying it.
const std::string kMessage = "the archive's bytes\n";

struct Signed {
  std::string public_file;
  std::string signature;
};

// One key pair for the whole group: making keys is the slow part.
const SigningKey& key() {
  // A function-local static is built on the first call and then reused by every test in this
  // process, so only one key pair is ever made here.
  static const SigningKey k;
  return k;
}

// A parse failure on either side returns false rather than failing the test, so malformed or
// mismatched inputs all read as "does not verify".
bool verifies(const std::string& public_file, const std::string& signature, const std::string& message) {
  auto k = PublicKey::parse(public_file);
  auto s = Signature::parse(signature);
  return k && s && platform::minisign::verify(*k, *s, message).ok();
}

// Replaces the trusted-comment line of a signature file, keeping its global signature.
std::string with_comment(std::string signature, const std::string& comment) {
  // The +1 skips the newline so that start lands on "trusted comment: ". The next newline ends the
  // range, so only that line is replaced and the global signature line after it stays as the tool
  // wrote it.
  auto start = signature.find("\ntrusted comment: ") + 1;
  auto end = signature.find('\n', start);
  return signature.replace(start, end - start, "trusted comment: " + comment);
}

TEST(Minisign, BothFormsOfTheToolVerify) {
  for (auto form : {SigningKey::Form::Prehashed, SigningKey::Form::Legacy}) {
    auto sig = key().sign(kMessage, "version:0.14.0 file:kavra.tar.gz", form);
    auto parsed = Signature::parse(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->algorithm == Signature::Algorithm::Prehashed, form == SigningKey::Form::Prehashed);
    EXPECT_EQ(parsed->trusted_comment, "version:0.14.0 file:kavra.tar.gz");
    EXPECT_TRUE(verifies(key().public_file(), sig, kMessage));
  }
}

// Over an open file, both forms verify exactly what the tool signed: a file larger than one
// read, an empty one, and not a byte that differs.
TEST(Minisign, AFileVerifiesAsItsBytesDo) {
  auto dir = platform::TempDir::create("kavra-minisign-").value();
  auto k = PublicKey::parse(key().public_file()).value();
  // This is 300000 bytes, larger than one read per the test's comment. The single 'x' makes the
  // content non-uniform, so bytes taken from the wrong offset would differ.
  std::string large(300000, 'k');
  large[123456] = 'x';
  for (auto form : {SigningKey::Form::Prehashed, SigningKey::Form::Legacy}) {
    // The empty message is the second case, signed and checked just like the large one.
    for (const std::string& message : {large, std::string()}) {
      auto sig = Signature::parse(key().sign(message, "version:0.14.0", form)).value();
      struct Case {
        const char* name;
        std::string bytes;
        bool verifies;
      } cases[] = {{"the signed bytes", message, true}, {"one more byte", message + "k", false}};
      for (const auto& c : cases) {
        auto file = dir.path() / "file";
        ASSERT_TRUE(platform::write_whole_file(file, c.bytes).ok());
        platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // On a mismatch the output names the case, the message size and the form.
        EXPECT_EQ(platform::minisign::verify_file(k, sig, fd.get()).ok(), c.verifies)
            << c.name << ", " << message.size() << " bytes, " << (form == SigningKey::Form::Legacy ? "legacy" : "prehashed");
      }
    }
  }
}

TEST(Minisign, TheKeyIdMatchesWhatTheToolPrints) {
  auto k = PublicKey::parse(key().public_file());
  ASSERT_TRUE(k.ok());
  // Formatting the parsed id as hex must reproduce the text that the tool wrote into the public
  // key file.
  EXPECT_NE(key().public_file().find("minisign public key " + k->key_id_hex()), std::string::npos);
}

TEST(Minisign, WhatWasNotSignedDoesNotVerify) {
  auto sig = key().sign(kMessage, "version:0.14.0");
  SigningKey other;
  struct Case {
    const char* name;
    std::string public_file, signature, message;
  } cases[] = {
      {"changed file", key().public_file(), sig, kMessage + "x"},
      {"empty file", key().public_file(), sig, ""},
      {"swapped trusted comment", key().public_file(), with_comment(sig, "version:9.9.9"), kMessage},
      {"another key pair", other.public_file(), sig, kMessage},
      {"signed by another key", key().public_file(), other.sign(kMessage, "version:0.14.0"), kMessage},
  };
  for (const auto& c : cases) EXPECT_FALSE(verifies(c.public_file, c.signature, c.message)) << c.name;
}

TEST(Minisign, AnotherKeyWithTheSameIdStillFails) {
  // The id only picks the key; the check is the signature itself.
  SigningKey other;
  auto mine = PublicKey::parse(key().public_file()).value();
  auto theirs = PublicKey::parse(other.public_file()).value();
  // Only the id is copied. The key bytes stay the other pair's, so the signature check alone must
  // reject it.
  theirs.key_id = mine.key_id;
  auto sig = Signature::parse(key().sign(kMessage, "c")).value();
  EXPECT_FALSE(platform::minisign::verify(theirs, sig, kMessage).ok());
}

TEST(Minisign, MalformedFilesAreRefused) {
  auto sig = key().sign(kMessage, "c");
  const std::string pub = key().public_file();
  // Rejected inputs are an empty file, the file without its first line, a base64 line of just one
  // group, and a 42-byte payload.
  for (std::string bad : std::vector<std::string>{"", pub.substr(pub.find('\n') + 1), "untrusted comment: x\nRWQ=\n",
                          "untrusted comment: x\n" + platform::base64_encode(std::string(42, 'E')) + "\n"})
    EXPECT_FALSE(PublicKey::parse(bad).ok()) << bad;
  std::string no_trusted = sig;
  // Exactly seven characters are overwritten with a seven-letter word, so the length is unchanged
  // and only the label text differs.
  no_trusted.replace(no_trusted.find("trusted comment"), 7, "TRUSTED");
  // The rfind starts before the final newline, so the substring drops the last line. Text appended
  // after a complete file must also be refused.
  for (std::string bad : std::vector<std::string>{"", sig.substr(0, sig.rfind('\n', sig.size() - 2)), no_trusted, sig + "extra\n"})
    EXPECT_FALSE(Signature::parse(bad).ok()) << bad;
}

TEST(Minisign, TheCompiledInReleaseKeyIsAKey) {
  auto conf = update_test::read_text(std::string(KAVRA_SOURCE_DIR) + "/context/kavra.conf.json");
  auto json = nlohmann::json::parse(conf);
  auto text = json["plugins"]["updater"]["pubkey"].get<std::string>();
  // The length is checked before decoding, so a truncated or padded key in the config fails here
  // with a clear size mismatch.
  ASSERT_EQ(text.size(), 152u);
  auto file = platform::base64_decode(text);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(PublicKey::parse(*file).ok());
}

}  // namespace
