#pragma once
// The last file list a pass took, kept in memory with the ETag of the answer that brought it, so
// that the next pass asks the server only whether the list has changed (If-None-Match). A
// player's launcher asks every minute or so, and a large list is megabytes: a 304 answer is a
// few hundred bytes, and the pass goes on with the kept list exactly as if the server had sent
// it again.
//
// Only a 200 answer whose list was taken is kept, and only with an ETag; any other outcome
// leaves what is kept as it was. A time (Last-Modified) is not enough to ask with: many servers
// (Python's http.server among them) answer If-Modified-Since with 304 whenever their file is not
// newer than the time asked with, and a list put back from an earlier publish carries an
// earlier time, so it would never be fetched again. A server without an ETag gets plain
// requests. A signed list is kept with the bytes its
// signature covers: the signature is fetched every pass and checked against them again. Safe to
// share between threads: the check run and the monitor's passes use one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/file_list.h"
#include "platform/http.h"

namespace engine {

class KeptList {
 public:
  // The list kept for url and how to ask whether it changed (its ETag alone); nothing when no
  // list from url is kept.
  struct Copy {
    std::shared_ptr<const FileList> list;
    std::shared_ptr<const std::string> signedBytes;  // a signed list's whole body, else null
    platform::HTTPValidators validators;
  };
  std::optional<Copy> of(const std::string& url) const;

  // A 200 answer from url brought list (with signedBytes, the body its signature covered, or
  // empty for an unsigned list), and the pass took it: kept when the answer had an ETag,
  // otherwise whatever was kept for url goes.
  void keep(const std::string& url, std::string signedBytes, std::shared_ptr<const FileList> list,
            const platform::HTTPValidators& validators);

  // A 304 answer: the kept list is still current. An ETag it carries replaces the kept one.
  void confirm(const std::string& url, const platform::HTTPValidators& validators);

 private:
  mutable std::mutex mutex_;
  std::string url_;
  Copy copy_;
};

}  // namespace engine
