/*
 * Parses minisign public-key and signature files into fixed-size arrays and checks them with
 * libsodium's Ed25519. Parsing splits the text into lines, decodes each Base64 line to an exact
 * byte length, and slices the algorithm, key id and key or signature at fixed offsets. Both verify
 * and verify_file first call usable, which initialises libsodium once and compares key ids. They
 * then pick by algorithm: legacy signatures are checked over the raw bytes, prehashed ones over an
 * unkeyed 64-byte BLAKE2b hash. check then requires both the signature and the global signature to
 * pass.
 */
#include "platform/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base64.h"
#include "platform/os_error.h"

namespace platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool ready() {
  // A function-local static runs sodium_init once, even with concurrent callers, and caches the
  // outcome, so a failed initialisation stays failed for the whole process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A final "\n" yields no empty last line: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
    // {"a","","b"}.
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies exactly N bytes, so callers must pass at least N. The exact sizes from decode_exact
  // guarantee this: 42 = 2+8+32 and 74 = 2+8+64.
  std::memcpy(out.data(), bytes.data(), N);
}

// The decoded bytes of a Base64 line of exactly `size` bytes.
std::optional<std::string> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view file_text) {
  std::vector<std::string_view> lines;
  for (auto line : lines_of(file_text))
    if (!trim(line).empty()) lines.push_back(trim(line));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return fail("the public key does not begin with an untrusted comment");
  auto bytes = decode_exact(lines[1], 42);
  // Bytes 0–1 name the algorithm, and a key accepts only "Ed", even though a signature may say
  // "ED".
  if (!bytes || !bytes->starts_with("Ed")) return fail("the public key is not a minisign Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::string PublicKey::key_id_hex() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // minisign stores the id little-endian and prints it as a number, without leading zeros.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    // Reverse order prints the most significant byte first. For example, key_id {0x34,0x12,0,…,0}
    // becomes "0000000000001234", which trims to "1234", and an all-zero id gives "0".
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<Signature> Signature::parse(std::string_view file_text) {
  // Unlike the key, blank lines are kept here, so the four parts must sit on exactly the first
  // four lines.
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted))
    return fail("the signature does not begin with an untrusted comment");
  auto sig = decode_exact(lines[1], 74);
  if (!sig) return fail("the signature line is not a minisign signature");
  Signature out;
  if (sig->starts_with("ED")) out.algorithm = Algorithm::Prehashed;
  else if (sig->starts_with("Ed")) out.algorithm = Algorithm::Legacy;
  else return fail("the signature uses an unknown algorithm");
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return fail("the signature has no trusted comment");
  // The rest of the line is kept untrimmed, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail("the global signature is not valid Base64 of 64 bytes");
  copy_into(out.global_signature, *global);
  // Anything after the fourth line must be blank once trimmed.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return fail("the signature has trailing lines");
  return out;
}

namespace {

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The signature over `data` and the global signature over the signature and its comment.
Result<void> check(const PublicKey& key, const Signature& signature, const unsigned char* data, std::size_t size) {
  // The file signature is checked first, and when it fails the trusted comment is never checked.
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0)
    return fail("the signature does not match the file");
  // The global signature's message is the 64 signature bytes followed directly by the comment
  // bytes.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the trusted comment does not match its signature");
  return {};
}

Result<void> usable(const PublicKey& key, const Signature& signature) {
  if (!ready()) return fail("the signature library could not be initialised");
  // Comparing key ids before any cryptography gives a clearer error than a plain signature
  // mismatch.
  if (key.key_id != signature.key_id) return fail("the signature was made with another key");
  return {};
}

std::string read_failure() { return "cannot read the signed file: " + OsError::last().to_string(); }

Result<Hash> hash_file(int fd) {
  crypto_generichash_state state;
  // These are the same parameters as the one-shot hash in verify (no key, 64-byte output), so both
  // paths hash a given message identically.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread leaves the descriptor's offset alone, EINTR retries the same offset, and a read of 0
    // bytes marks end of file.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(read_failure());
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  Hash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  TRY(usable(key, signature));
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.algorithm == Signature::Algorithm::Legacy) return check(key, signature, data, message.size());
  Hash hash{};
  crypto_generichash(hash.data(), hash.size(), data, message.size(), nullptr, 0);
  return check(key, signature, hash.data(), hash.size());
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd) {
  TRY(usable(key, signature));
  if (signature.algorithm == Signature::Algorithm::Prehashed) {
    auto hash = TRY(hash_file(fd));
    return check(key, signature, hash.data(), hash.size());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(read_failure());
  static const unsigned char kNothing = 0;
  // An empty file is not mapped, because mmap rejects a zero length. Instead it is checked as zero
  // bytes at a valid static address.
  if (info.st_size == 0) return check(key, signature, &kNothing, 0);
  auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail(read_failure());
  auto checked = check(key, signature, static_cast<const unsigned char*>(mapped), size);
  ::munmap(mapped, size);
  return checked;
}

}  // namespace platform::minisign
