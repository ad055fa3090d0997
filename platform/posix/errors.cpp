#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace platform {

std::string systemMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

int lastSystemError() {
  return errno;
}

}  // namespace platform
