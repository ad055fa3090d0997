#pragma once
// minisign's key and signature files, so that publishers can sign file lists with the standard
// `minisign` tool as well as with kestrel-publish, and check ours with `minisign -V`.
//
//   public key   base64 of "Ed", the 8-byte key id, the 32-byte Ed25519 key ("RW…")
//   signature    untrusted comment: <text>
//                base64 of "ED" (or "Ed"), the key id, the 64-byte signature of the content
//                trusted comment: <text>
//                base64 of the 64-byte signature of the content's signature + the trusted comment
//   secret key   untrusted comment: <text>
//                base64 of "Ed", the key derivation ("Sc" scrypt, or two zero bytes for none),
//                "B2", the scrypt salt and limits, then the key id, the 64-byte Ed25519 secret
//                key and a BLAKE2b-256 checksum of them, XORed with the scrypt stream.
//
// "ED" signs the content's BLAKE2b-512 digest (minisign's default, which needs fixed memory
// however large the content); "Ed", the legacy form, signs the content itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/signatures.h"

namespace engine {

using KeyID = std::array<std::uint8_t, 8>;

// A key id as minisign prints it: 16 capital hexadecimal digits, the last byte first.
std::string keyIDText(const KeyID& id);

struct MinisignPublicKey {
  KeyID id{};
  platform::Ed25519PublicKey key{};
};

// The public key's base64 line ("RW…", what `minisign -G` prints and the .pub file's second
// line holds). The error says what is wrong, in English (for the tools and the build).
platform::Result<MinisignPublicKey> decodePublicKey(std::string_view text);

// One or more such lines, separated by blanks or semicolons (a CMake list).
platform::Result<std::vector<MinisignPublicKey>> decodePublicKeys(std::string_view text);
std::string encodePublicKey(const MinisignPublicKey& key);

struct MinisignSignature {
  bool prehashed = true;  // "ED": over the content's BLAKE2b-512; "Ed": over the content
  KeyID keyID{};
  platform::Ed25519Signature signature{};
  std::string trustedComment;  // the text after "trusted comment: ", without the line break
  platform::Ed25519Signature commentSignature{};  // over signature + trustedComment
};

// A signature file as minisign writes it (lines end with LF or CR LF). The error is a cause for
// the player, in Turkish.
platform::Result<MinisignSignature> decodeSignature(std::string_view text);
std::string encodeSignature(const MinisignSignature& signature, std::string_view untrustedComment);

// The content as the signature covers it, fed block by block as it arrives: its BLAKE2b-512
// digest for the prehashed form, in fixed memory; the bytes themselves for the legacy form.
class SignedContent {
 public:
  explicit SignedContent(bool prehashed);
  void add(std::span<const std::byte> block);
  // What the signature is over; the object is then spent.
  std::vector<std::uint8_t> finish();

 private:
  std::optional<platform::BLAKE2b> digest_;
  std::vector<std::uint8_t> bytes_;
};

enum class SignatureCheck {
  valid,
  otherKey,        // made with another key (the key ids differ)
  contentChanged,  // the content is not what was signed
  commentChanged,  // the trusted comment is not what was signed
};

// Checks the signature under key; signed is SignedContent::finish() of the content.
SignatureCheck checkSignature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::span<const std::uint8_t> signedContent);

// The number after "timestamp:" in the trusted comment, whose fields are separated by tabs
// ("timestamp:1700000000\tfile:filelist.json\tlist:/patch/launcher/filelist.json\thashed");
// nothing when there is none, or when it is not a plain decimal number that fits.
std::optional<std::uint64_t> signedTimestamp(std::string_view trustedComment);

// The text after "list:" in the trusted comment: the path of the list's URL, as written in the
// URL, that the publisher signed the list for; nothing when the comment has no such field.
std::optional<std::string> signedListPath(std::string_view trustedComment);

// A secret key, wiped from memory when it goes.
struct MinisignSecretKey {
  MinisignSecretKey() = default;
  MinisignSecretKey(const MinisignSecretKey&) = delete;
  MinisignSecretKey& operator=(const MinisignSecretKey&) = delete;
  MinisignSecretKey(MinisignSecretKey&& other) noexcept;
  MinisignSecretKey& operator=(MinisignSecretKey&& other) noexcept;
  ~MinisignSecretKey();

  KeyID id{};
  platform::Ed25519SecretKey key{};
};

// Whether the secret key file is protected by a password (nothing when it is no key at all).
std::optional<bool> secretKeyNeedsPassword(std::string_view text);

// A secret key file, decrypted with password when it has one. The error says what is wrong
// ("wrong password for the secret key", ...), in English (for the publisher).
platform::Result<MinisignSecretKey> decodeSecretKey(std::string_view text,
                                                    std::string_view password);

// A prehashed signature of content with the trusted comment given.
MinisignSignature signContent(const MinisignSecretKey& key, std::span<const std::byte> content,
                              std::string trustedComment);

}  // namespace engine
