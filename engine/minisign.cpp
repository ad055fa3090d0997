/*
 * Converts minisign key and signature files to and from plain structs, and makes and checks the
 * two Ed25519 signatures in a signature file. The second covers the first plus the trusted
 * comment, which ties the comment to the content. To check a file, decodeSignature comes first,
 * because its prehashed flag chooses the mode of SignedContent; the content is then added in
 * order, and the result of finish goes to checkSignature. What signedTimestamp and signedListPath
 * read counts only once that check returns valid. Secret keys are decoded in a buffer that is
 * wiped afterwards.
 */
#include "engine/minisign.h"
#include "engine/texts.h"

#include <algorithm>
#include <cstring>

namespace engine {

using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";

// The lines of a key or signature file, each without its LF or CR LF; empty lines at the end
// (a last line break, a blank line an editor added) are dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The lines are views into text, which must outlive them. Empty lines in the middle are kept, so
  // they make the callers' line counts fail.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR left on the trusted comment would become part of the signed message and make its
    // signature fail.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Base64 that must decode to exactly size bytes.
std::optional<std::vector<std::uint8_t>> decodeExactly(std::string_view text, std::size_t size) {
  auto bytes = platform::decodeBase64(text);
  // The exact size is what lets callers read fixed offsets without further bounds checks.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Requires offset + N to be within bytes; nothing here checks it, the callers' decodeExactly does.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

std::uint64_t littleEndian64(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  // Each byte is widened to 64 bits before the shift, since a shift of up to 56 would not fit an
  // int. The bytes 00 01 followed by zeros give 256.
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

std::span<const std::byte> asBytes(std::span<const std::uint8_t> data) {
  return std::as_bytes(data);
}

// What the trusted comment's signature covers: the content's signature, then the comment.
std::vector<std::uint8_t> commentMessage(const platform::Ed25519Signature& signature,
                                         std::string_view trustedComment) {
  std::vector<std::uint8_t> message(signature.begin(), signature.end());
  message.insert(message.end(), trustedComment.begin(), trustedComment.end());
  return message;
}

// Secret key file layout, after the base64.
constexpr std::size_t secretAlgorithmAt = 0, kdfAt = 2, checksumAlgorithmAt = 4, saltAt = 6,
                      opsLimitAt = 38, memLimitAt = 46, encryptedAt = 54;
constexpr std::size_t encryptedBytes = 8 + 64 + 32;  // key id, secret key, checksum
// 54 + 104 = 158 bytes. Within the encrypted part the key id starts at 54, the secret key at 62
// and the checksum at 126.
constexpr std::size_t secretKeyFileBytes = encryptedAt + encryptedBytes;

// BLAKE2b-256 of the signature algorithm, the key id and the secret key: tells a right password
// from a wrong one.
std::vector<std::uint8_t> secretKeyChecksum(const std::vector<std::uint8_t>& decrypted) {
  // The bytes must already be decrypted: over the encrypted form the result would not match the
  // stored checksum.
  platform::BLAKE2b checksum(32);
  checksum.update(asBytes(std::span(decrypted).subspan(secretAlgorithmAt, 2)));
  checksum.update(asBytes(std::span(decrypted).subspan(encryptedAt, 8 + 64)));
  return checksum.finish();
}

std::optional<std::vector<std::uint8_t>> secretKeyBytes(std::string_view text) {
  auto lines = linesOf(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrustedPrefix)) return std::nullopt;
  auto bytes = decodeExactly(lines[1], secretKeyFileBytes);
  // The key derivation at offset 2 is not judged here; isEncrypted and isPlain do that.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd' || (*bytes)[4] != 'B' ||
      (*bytes)[5] != '2') {
    return std::nullopt;
  }
  return bytes;
}

// These two bytes lie before the encrypted part, so the answer is the same before and after
// decryption; decodeSecretKey asks at both times.
bool isEncrypted(const std::vector<std::uint8_t>& bytes) {
  return bytes[kdfAt] == 'S' && bytes[kdfAt + 1] == 'c';
}

bool isPlain(const std::vector<std::uint8_t>& bytes) {
  return bytes[kdfAt] == 0 && bytes[kdfAt + 1] == 0;
}

}  // namespace

std::string keyIDText(const KeyID& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  // An id stored as 01 02 03 04 05 06 07 08 is printed as 0807060504030201.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += hex[*byte >> 4];
    text += hex[*byte & 0xF];
  }
  return text;
}

Result<MinisignPublicKey> decodePublicKey(std::string_view text) {
  auto bytes = decodeExactly(text, 2 + 8 + 32);
  if (!bytes) return Error{"not a minisign public key (the base64 line, \"RW…\")"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return Error{"not an Ed25519 minisign public key"};
  }
  return MinisignPublicKey{take<8>(*bytes, 2), take<32>(*bytes, 10)};
}

Result<std::vector<MinisignPublicKey>> decodePublicKeys(std::string_view text) {
  std::vector<MinisignPublicKey> keys;
  while (!text.empty()) {
    std::size_t end = text.find_first_of(" \t;");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Neighbouring separators leave empty parts, which are skipped. One bad key, however, fails
    // the whole list instead of being passed over.
    if (line.empty()) continue;
    auto key = decodePublicKey(line);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  if (keys.empty()) return Error{"no minisign public key given"};
  return keys;
}

std::string encodePublicKey(const MinisignPublicKey& key) {
  std::vector<std::uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.id.begin(), key.id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  return platform::encodeBase64(bytes);
}

Result<MinisignSignature> decodeSignature(std::string_view text) {
  const Error notMinisign{texts::notMinisignSignature};
  auto lines = linesOf(text);
  // Checks the form only; whether the signatures hold is for checkSignature to decide.
  if (lines.size() != 4 || !lines[0].starts_with(untrustedPrefix) ||
      !lines[2].starts_with(trustedPrefix)) {
    return notMinisign;
  }
  auto signatureLine = decodeExactly(lines[1], 2 + 8 + 64);
  auto commentLine = decodeExactly(lines[3], 64);
  if (!signatureLine || !commentLine) return notMinisign;
  const auto& bytes = *signatureLine;
  MinisignSignature signature;
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.prehashed = true;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.prehashed = false;
  } else {
    return Error{texts::unknownSignatureAlgorithm};
  }
  signature.keyID = take<8>(bytes, 2);
  signature.signature = take<64>(bytes, 10);
  // Kept byte for byte, blanks included, because the second signature covers exactly this text.
  signature.trustedComment = std::string(lines[2].substr(trustedPrefix.size()));
  signature.commentSignature = take<64>(*commentLine, 0);
  return signature;
}

// Neither comment may hold a line break: both are written as they are, and decodeSignature takes
// exactly four lines.
std::string encodeSignature(const MinisignSignature& signature, std::string_view untrustedComment) {
  std::vector<std::uint8_t> bytes = {'E',
                                     static_cast<std::uint8_t>(signature.prehashed ? 'D' : 'd')};
  bytes.insert(bytes.end(), signature.keyID.begin(), signature.keyID.end());
  bytes.insert(bytes.end(), signature.signature.begin(), signature.signature.end());
  std::string text;
  text += untrustedPrefix;
  text += untrustedComment;
  text += '\n' + platform::encodeBase64(bytes) + '\n';
  text += trustedPrefix;
  text += signature.trustedComment;
  text += '\n' + platform::encodeBase64(signature.commentSignature) + '\n';
  return text;
}

SignedContent::SignedContent(bool prehashed) {
  // From here on, whether digest_ holds a value is what selects the mode in add and finish.
  if (prehashed) digest_.emplace(64);
}

void SignedContent::add(std::span<const std::byte> block) {
  if (digest_) {
    digest_->update(block);
  } else {
    auto data = reinterpret_cast<const std::uint8_t*>(block.data());
    bytes_.insert(bytes_.end(), data, data + block.size());
  }
}

std::vector<std::uint8_t> SignedContent::finish() {
  // The legacy bytes are moved out, not copied, so finish can be called only once.
  return digest_ ? digest_->finish() : std::move(bytes_);
}

SignatureCheck checkSignature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::span<const std::uint8_t> signedContent) {
  // The id is a plain label that sorts out signatures of other keys before any costly work, so a
  // caller with several keys can try the next. Only the verifications below prove anything.
  if (signature.keyID != key.id) return SignatureCheck::otherKey;
  if (!platform::verifyEd25519(signature.signature, asBytes(signedContent), key.key)) {
    return SignatureCheck::contentChanged;
  }
  // Checked after the content's signature and with the same key. A comment taken from another
  // signature file fails here, because the message begins with this file's content signature.
  auto comment = commentMessage(signature.signature, signature.trustedComment);
  if (!platform::verifyEd25519(signature.commentSignature, asBytes(comment), key.key)) {
    return SignatureCheck::commentChanged;
  }
  return SignatureCheck::valid;
}

namespace {

// The first field of the trusted comment that starts with label, without the label.
std::optional<std::string_view> commentField(std::string_view trustedComment,
                                             std::string_view label) {
  while (true) {
    std::size_t tab = trustedComment.find('\t');
    std::string_view field = trustedComment.substr(0, tab);
    // The label must stand at the start of a field: in file:list:x, tab, list:/a, a search for
    // list: skips the first field and gives /a. When a label occurs twice, the first one counts.
    if (field.starts_with(label)) return field.substr(label.size());
    if (tab == std::string_view::npos) return std::nullopt;
    trustedComment.remove_prefix(tab + 1);
  }
}

}  // namespace

std::optional<std::uint64_t> signedTimestamp(std::string_view trustedComment) {
  auto digits = commentField(trustedComment, "timestamp:");
  // The largest 19-digit number, 9999999999999999999, is below 2 to the 64th, about 1.8 times 10
  // to the 19th, so the loop cannot overflow. Leading zeros count towards the 19.
  if (!digits || digits->empty() || digits->size() > 19) return std::nullopt;  // 19 always fit
  std::uint64_t value = 0;
  for (char c : *digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> signedListPath(std::string_view trustedComment) {
  auto path = commentField(trustedComment, "list:");
  if (!path) return std::nullopt;
  // The field is a view into the comment, so it is copied out. A bare list: gives an empty path,
  // not nothing.
  return std::string(*path);
}

MinisignSecretKey::MinisignSecretKey(MinisignSecretKey&& other) noexcept
    : id(other.id), key(other.key) {
  // Moving an array copies it, so the source would otherwise keep a second copy of the key.
  platform::wipe(other.key);
}

MinisignSecretKey& MinisignSecretKey::operator=(MinisignSecretKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe it.
  if (this != &other) {
    id = other.id;
    key = other.key;
    platform::wipe(other.key);
  }
  return *this;
}

MinisignSecretKey::~MinisignSecretKey() {
  platform::wipe(key);
}

std::optional<bool> secretKeyNeedsPassword(std::string_view text) {
  auto bytes = secretKeyBytes(text);
  if (!bytes) return std::nullopt;
  return isEncrypted(*bytes);
}

Result<MinisignSecretKey> decodeSecretKey(std::string_view text, std::string_view password) {
  auto bytes = secretKeyBytes(text);
  if (!bytes) return Error{"not a minisign secret key file"};
  // Wiped on every way out: after decryption it holds the secret key.
  struct Wiped {
    // A reference suffices: bytes is declared earlier and so is destroyed after this guard has
    // run.
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { platform::wipe(bytes); }
  } wiped{*bytes};
  if (isEncrypted(*bytes)) {
    std::array<std::uint8_t, encryptedBytes> stream{};
    std::array<std::uint8_t, 32> salt = take<32>(*bytes, saltAt);
    // The salt and both limits are read from the file, since the same values must go in again to
    // give the same stream.
    if (!platform::deriveScryptKey(stream, password, salt, littleEndian64(*bytes, opsLimitAt),
                                   littleEndian64(*bytes, memLimitAt))) {
      return Error{"cannot derive the key from the password (out of memory?)"};
    }
    // XOR with the same stream undoes the encryption. The key id is covered too, so it can be read
    // only after this step.
    for (std::size_t i = 0; i < encryptedBytes; ++i) (*bytes)[encryptedAt + i] ^= stream[i];
    // The stream is as secret as the key: XORed with the file's bytes it gives the key back.
    platform::wipe(stream);
  } else if (!isPlain(*bytes)) {
    return Error{"the secret key file uses an unknown key derivation"};
  }
  // minisign 0.11 leaves the checksum of a key without a password zero.
  auto stored = bytes->begin() + encryptedAt + 8 + 64;
  // The exemption is for files without a password only; a decrypted one must always match its
  // checksum, or a wrong password could go unnoticed.
  bool unchecked =
      !isEncrypted(*bytes) && std::all_of(stored, stored + 32, [](auto b) { return b == 0; });
  auto checksum = secretKeyChecksum(*bytes);
  if (!unchecked && !std::equal(checksum.begin(), checksum.end(), stored)) {
    return Error{isEncrypted(*bytes) ? "wrong password for the secret key"
                                     : "the secret key file is damaged (its checksum fails)"};
  }
  MinisignSecretKey key;
  key.id = take<8>(*bytes, encryptedAt);
  std::copy_n(bytes->begin() + encryptedAt + 8, 64, key.key.begin());
  // The key's two halves must belong together, or every signature made with it would fail.
  constexpr std::byte probe[] = {std::byte{'k'}};
  // What the probe says does not matter: it is signed with the secret key and verified with the
  // public half. For a key without a checksum, this is the test that finds damaged key bytes.
  if (!platform::verifyEd25519(platform::signEd25519(probe, key.key), probe,
                               platform::publicKeyOf(key.key))) {
    return Error{"the secret key file is damaged (its public half does not match)"};
  }
  return key;
}

MinisignSignature signContent(const MinisignSecretKey& key, std::span<const std::byte> content,
                              std::string trustedComment) {
  SignedContent signedContent(true);
  signedContent.add(content);
  // The digest is what gets signed, so a checker must also feed the content through a prehashed
  // SignedContent.
  auto digest = signedContent.finish();
  MinisignSignature signature;
  signature.prehashed = true;
  signature.keyID = key.id;
  signature.signature = platform::signEd25519(asBytes(digest), key.key);
  signature.trustedComment = std::move(trustedComment);
  // This has to come last: the message is built from the content signature and the comment stored
  // just above. The parameter trustedComment has been moved from by now, so the member is used.
  signature.commentSignature = platform::signEd25519(
      asBytes(commentMessage(signature.signature, signature.trustedComment)), key.key);
  return signature;
}

}  // namespace engine
