#pragma once
// Signed file lists for the tests: the test keys, and minisign signature files made with them.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "engine/minisign.h"
#include "platform/process.h"

namespace testing_support {

namespace keys {
// minisign key files (no password), and a list signed by minisign itself with the publisher's
// key: prehashed, and in the legacy form.
extern const char publisherSecretKey[];
extern const char publisherPublicKeyFile[];
extern const char otherSecretKey[];
extern const char otherPublicKeyFile[];
extern const char minisignSignedList[];
extern const char minisignSignature[];
extern const char minisignLegacySignature[];
}  // namespace keys

// The base64 line of a public key file ("RW…").
std::string publicKeyLine(const char* publicKeyFile);
inline std::string publisherPublicKey() {
  return publicKeyLine(keys::publisherPublicKeyFile);
}
inline std::string otherPublicKey() {
  return publicKeyLine(keys::otherPublicKeyFile);
}

engine::MinisignSecretKey secretKey(const char* secretKeyFile);

// Where the tests' patch servers serve the list (the launcher's own path).
inline constexpr const char testListPath[] = "/patch/launcher/filelist.json";

// kestrel-publish's trusted comment for a list signed at timestamp for the list at listPath.
std::string trustedCommentAt(std::uint64_t timestamp, const std::string& listPath = testListPath);

// A signature file for content with that trusted comment, made with the key (the publisher's
// unless told), prehashed or in the legacy form.
std::string signatureWithComment(const std::string& content, const std::string& trustedComment,
                                 const char* secretKeyFile = keys::publisherSecretKey,
                                 bool prehashed = true);

inline std::string signatureOf(const std::string& content, std::uint64_t timestamp,
                               const char* secretKeyFile = keys::publisherSecretKey,
                               bool prehashed = true) {
  return signatureWithComment(content, trustedCommentAt(timestamp), secretKeyFile, prehashed);
}

// A signature for the list at listPath, as a publisher who serves it there makes it.
inline std::string signatureFor(const std::string& content, std::uint64_t timestamp,
                                const std::string& listPath) {
  return signatureWithComment(content, trustedCommentAt(timestamp, listPath));
}

// Seconds since 1970, now.
std::uint64_t secondsNow();

// A folder of its own for the accepted timestamps while the object lives, beside the game
// folder: file() is the state file a test gives the signed lists it passes; KESTREL_STATE_DIR
// names the folder too, for what takes the built-in list of the tests' settings. Not made here:
// the pass makes it when it first writes.
class StateFolder {
 public:
  StateFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("kestrel-state-" + std::to_string(random()));
    platform::setEnvironmentVariable("KESTREL_STATE_DIR", path_.string());
  }
  ~StateFolder() {
    platform::setEnvironmentVariable("KESTREL_STATE_DIR", std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  std::filesystem::path file() const { return path_ / "accepted-lists.json"; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
