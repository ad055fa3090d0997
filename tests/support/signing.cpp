/*
 * Builds minisign signature files in memory from a key file, some content and a trusted comment.
 * signatureWithComment() decodes the key, signs, and encodes the result as text; the legacy form
 * replaces both signatures before encoding.
 */
#include "tests/support/signing.h"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace testing_support {

std::string publicKeyLine(const char* publicKeyFile) {
  std::string text = publicKeyFile;
  // The key is the second line. Searching for either line-end character keeps a "\r" out of the
  // result, and without a final line end the rest of the text is taken.
  std::size_t start = text.find('\n') + 1;
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

engine::MinisignSecretKey secretKey(const char* secretKeyFile) {
  auto key = engine::decodeSecretKey(secretKeyFile, "");
  if (!key) std::abort();  // the fixtures themselves are broken
  return std::move(key.value());
}

std::string trustedCommentAt(std::uint64_t timestamp, const std::string& listPath) {
  return "timestamp:" + std::to_string(timestamp) + "\tfile:filelist.json\tlist:" + listPath +
         "\thashed";
}

std::string signatureWithComment(const std::string& content, const std::string& trustedComment,
                                 const char* secretKeyFile, bool prehashed) {
  engine::MinisignSecretKey key = secretKey(secretKeyFile);
  auto bytes = std::as_bytes(std::span(content.data(), content.size()));
  engine::MinisignSignature signature = engine::signContent(key, bytes, trustedComment);
  if (!prehashed) {
    // The legacy form: the content itself is signed, and the comment's signature covers that.
    signature.prehashed = false;
    signature.signature = platform::signEd25519(bytes, key.key);
    // The comment's signature covers the content signature's bytes followed by the comment, so the
    // content signature has to be replaced before this message is built.
    std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
    message.insert(message.end(), trustedComment.begin(), trustedComment.end());
    signature.commentSignature = platform::signEd25519(std::as_bytes(std::span(message)), key.key);
  }
  return engine::encodeSignature(signature, "signature from the tests");
}

std::uint64_t secondsNow() {
  // The system clock counts from 1970, which a steady clock would not; the cast drops the fraction
  // of a second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace testing_support
