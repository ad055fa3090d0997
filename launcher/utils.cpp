#include "launcher/utils.h"

#include <memory>
#include <optional>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace launcher {

using platform::Error;
using platform::File;
using platform::MaybeError;

namespace {

constexpr std::size_t readBlockBytes = 1 << 20;

// One block buffer per thread, reused: a pass over thousands of small files should not
// allocate for each of them.
std::span<std::byte> readBuffer() {
  thread_local std::unique_ptr<std::byte[]> buffer(new std::byte[readBlockBytes]);
  return {buffer.get(), readBlockBytes};
}

// Writes the answer's body to the file, which it opens only once the status says 200.
class FileWriter : public platform::HTTPReceiver {
 public:
  explicit FileWriter(const std::string& path) : path_(path) {}

  MaybeError onStatus(const platform::HTTPStatus& status) override {
    if (status.code != 200) return Error{"sunucu hatası: " + status.text};
    std::string folder = platform::parentFolder(path_);
    if (!folder.empty()) {
      if (auto error = platform::makeDirectories(folder)) {
        return platform::wrapError("klasör oluşturulamadı", *error);
      }
    }
    auto file = File::createOrTruncate(path_);
    if (!file) return platform::wrapError("dosya oluşturulamadı", file.error());
    file_ = std::move(file.value());
    return std::nullopt;
  }

  MaybeError onBody(std::span<const std::byte> block) override {
    if (auto error = file_.write(block)) return platform::wrapError("yazma hatası", *error);
    written_ += block.size();
    return std::nullopt;
  }

  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  File file_;
  std::uint64_t written_ = 0;
};

}  // namespace

platform::Result<std::string> digestFile(const std::string& path) {
  auto file = File::openForReading(path);
  if (!file) return file.error();
  platform::SHA256 digest;
  std::span<std::byte> buffer = readBuffer();
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    digest.update(buffer.first(*got));
  }
  return platform::hexDigest(digest.finish());
}

std::string computeFileHash(const std::string& path) {
  auto digest = digestFile(path);
  return digest ? std::move(digest.value()) : std::string();
}

MaybeError downloadFile(const std::string& url, const std::string& path) {
  using Stage = platform::HTTPFailure::Stage;
  FileWriter writer(path);
  if (auto failure = platform::httpGet(url, writer)) {
    switch (failure->stage) {
      case Stage::noAnswer: return platform::wrapError("indirme hatası", failure->error);
      case Stage::receiver: return failure->error;
      case Stage::body: return platform::wrapError("yazma hatası", failure->error);
    }
  }
  if (writer.written() == 0) return Error{"dosya indirilemedi (0 byte yazıldı)"};
  return std::nullopt;
}

}  // namespace launcher
