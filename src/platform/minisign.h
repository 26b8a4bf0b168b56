// Minisign signatures (Ed25519), checked over libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of 42 bytes — the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is four:
// "untrusted comment: ...", the Base64 of 74 bytes (the algorithm, the signer's key id and the
// 64-byte signature), "trusted comment: ..." and the Base64 of the global signature, which
// signs the signature followed by the trusted comment, so the comment cannot be swapped.
// The algorithm "ED" signs the BLAKE2b-512 hash of the file (minisign's default); the legacy
// "Ed" signs the file itself.
//
//   auto key = TRY(platform::minisign::PublicKey::parse(key_file_text));
//   auto sig = TRY(platform::minisign::Signature::parse(sig_file_text));
//   TRY(platform::minisign::verify(key, sig, archive_bytes));   // also checks the key id
//   TRY(platform::minisign::verify_file(key, sig, archive_fd));  // the same over an open file
//   sig.trusted_comment   // "timestamp:1730000000\tfile:kavra.tar.gz ..."
//
// Every failure is a plain Error whose message says what did not match; none is worth a retry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file: the first non-blank line must be an untrusted comment and
  // the next non-blank line the key. Lines are trimmed; "\r\n" ends a line as "\n" does.
  static Result<PublicKey> parse(std::string_view file_text);
  // The key id as minisign prints it: upper-case hexadecimal, without leading zeros.
  std::string key_id_hex() const;
};

struct Signature {
  enum class Algorithm { Prehashed, Legacy };
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};

  static Result<Signature> parse(std::string_view file_text);
};

// The signature and the global signature both verify with `key`, whose id the signature names.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);
// The same with the message in an open file, read by position from its start (the file's
// offset is left alone). A prehashed signature is checked in one pass of bounded memory; a
// legacy one maps the file.
Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd);

}  // namespace platform::minisign
