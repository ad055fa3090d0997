// kestrel-hash FILE...: prints computeFileHash of each file as "digest  path", one a line, in
// the layout of sha256sum, so that scripts/bench can time it beside the tools a user would use.

#include <cstdio>
#include <string>

#include "engine/file_digest.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  auto arguments = platform::commandLineArguments(argc, argv);
  if (arguments.size() < 2) {
    std::fputs("usage: kestrel-hash FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string digest = engine::computeFileHash(arguments[i]);
    if (digest.empty()) status = 1;
    std::printf("%s  %s\n", digest.c_str(), arguments[i].c_str());
  }
  return status;
}
