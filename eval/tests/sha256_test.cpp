// SHA-256 against the test vectors of FIPS 180-4's examples.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "eval/sha256.h"
#include "testsupport/temp_dir.h"

namespace {

// Checks sha256Of against fixed lowercase hex digests for inputs of 0, 3, 56 and 1,000,000 bytes,
// then uses it as the reference for sha256OfFile, so a failure in the first test makes the second
// inconclusive.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length identifies the failing case, since EXPECT_EQ shows the digests but not the input.
  for (const Case& c : cases) EXPECT_EQ(sha256Of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, OfFileReadsTheWholeFileAndNamesAMissingOne) {
  testsupport::TempDir dir;
  const std::string path = dir.file("model.onnx");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path, std::ios::binary) << std::string(200000, 'a');
  EXPECT_EQ(sha256OfFile(path), sha256Of(std::string(200000, 'a')));
  try {
    sha256OfFile(dir.file("absent.onnx"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + dir.file("absent.onnx"));
  }
}

}  // namespace
