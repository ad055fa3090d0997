#include "engine/kept_list.h"

namespace engine {

std::optional<KeptList::Copy> KeptList::of(const std::string& url) const {
  std::lock_guard lock(mutex_);
  if (!copy_.list || url != url_) return std::nullopt;
  return copy_;
}

void KeptList::keep(const std::string& url, std::string signedBytes,
                    std::shared_ptr<const FileList> list,
                    const platform::HTTPValidators& validators) {
  std::lock_guard lock(mutex_);
  if (validators.etag.empty()) {
    if (url == url_) copy_ = {};
    return;
  }
  url_ = url;
  copy_ = {std::move(list), nullptr, {.etag = validators.etag, .lastModified = ""}};
  if (!signedBytes.empty()) {
    copy_.signedBytes = std::make_shared<const std::string>(std::move(signedBytes));
  }
}

void KeptList::confirm(const std::string& url, const platform::HTTPValidators& validators) {
  std::lock_guard lock(mutex_);
  if (!copy_.list || url != url_) return;
  if (!validators.etag.empty()) copy_.validators.etag = validators.etag;
}

}  // namespace engine
