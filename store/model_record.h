// The model record a database keeps in its `database_info` table: what built
// its vectors, so that a later run can tell whether they still answer for the
// model it is given. VecManager reads and writes it (readMetadata,
// writeMetadata in store/model_record.cpp, beside the database's identity
// and integrity check). A plain value.
#pragma once

#include <optional>
#include <string>

namespace store {

// What the database records about the model that filled it.
struct StoreMetadata {
  std::string modelSha256;   // lower-case hex of the model file's SHA-256
  long long modelSize = 0;   // the model file's size in bytes
  std::string networkInput;  // the network's input, e.g. "1x3x640x640"
  int vectorLength = 0;      // floats per stored vector
  std::string tableForm;     // "vec0" or "plain"
  // How images became that input, e.g. "stretch, RGB, mean 0,0,0, std
  // 255,255,255"; empty in a record written before it was recorded.
  std::string preprocessing;
  // The gallery folder the stored paths were scanned from, as it was given
  // (the stored paths start with it); empty: not recorded.
  std::string galleryDir;
  // The similarity at or above which two images show the same product, as
  // an evaluation of this gallery found it (retrieval-eval's equal-error
  // threshold), with the SHA-256 and size of the model file it was found
  // with. Nothing: no evaluation recorded.
  std::optional<float> sameProductThreshold;
  std::string thresholdModelSha256;
  long long thresholdModelSize = 0;
  // What was made of the network's outputs, e.g. "none" or "gem:3, L2"
  // (features/output_pooling.h poolingText); empty in a record written
  // before it was recorded, which stands for "none".
  std::string pooling{};
  // The slice of the gallery the database holds when it was indexed as one
  // shard of several: shard `shardIndex` of `shardCount`, files placed by
  // the hash named `shardHash` of their path inside galleryDir.
  // shardCount 0: the whole gallery (and every record written before
  // shards were recorded).
  int shardIndex = 0;
  int shardCount = 0;
  std::string shardHash;
  // How JPEG photos were decoded, "full" or "reduced"; empty in a record
  // written before it was recorded, which stands for "full".
  std::string decode;
};

}  // namespace store
