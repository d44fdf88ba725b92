// The model fingerprint: SHA-256 against the known answers of FIPS 180-4's
// examples, and a model file's record.
#include <gtest/gtest.h>

#include <fstream>

#include "indexing/model_fingerprint.h"
#include "testsupport/temp_dir.h"

namespace {

// The 56-byte input leaves too little room in its 64-byte block for the padding byte and the
// 8-byte length (56 + 1 + 8 = 65), so it exercises the spill into a second block.
TEST(ModelFingerprint, Sha256GivesTheStandardsAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // A failure names the input by its length, as the last one is a million characters long.
    EXPECT_EQ(indexing::sha256OfBytes(c.input), c.digest) << c.input.size() << " bytes";
  }
}

TEST(ModelFingerprint, AModelFileIsKnownByItsHashAndSize) {
  testsupport::TempDir dir;
  const std::string path = dir.file("m.onnx");
  // 64 KiB and a bit more: the file is read in pieces.
  const std::string bytes = std::string(65536, 'm') + "abc";
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before describeModel reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  const store::StoreMetadata record = indexing::describeModel(path);
  EXPECT_EQ(record.modelSha256, indexing::sha256OfBytes(bytes));
  EXPECT_EQ(record.modelSize, 65539);
  EXPECT_EQ(record.networkInput, "1x3x640x640");
  EXPECT_EQ(indexing::modelText(record), "sha256 " + record.modelSha256 + ", 65539 bytes");

  store::StoreMetadata other = record;
  EXPECT_TRUE(indexing::sameModel(record, other));
  // Picks a digit that surely differs from the first one, leaving the size equal, so the hash
  // alone must tell the two records apart.
  other.modelSha256[0] = other.modelSha256[0] == '0' ? '1' : '0';
  EXPECT_FALSE(indexing::sameModel(record, other));

  try {
    indexing::describeModel(dir.file("missing.onnx"));
    // Reached only when describeModel returns normally; without it a missing throw would pass
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read the model file: " + dir.file("missing.onnx"));
  }
}

}  // namespace
