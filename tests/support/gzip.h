#pragma once
// A gzip member with stored (uncompressed) deflate blocks: enough for a server in a test to
// send Content-Encoding: gzip without a compression library.

#include <string>

namespace testing_support {

std::string gzipStored(const std::string& data);

}  // namespace testing_support
