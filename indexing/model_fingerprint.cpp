#include "indexing/model_fingerprint.h"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/messages.h"
#include "common/sha256.h"

std::string sha256OfBytes(const std::string& bytes) { return sha256::hexOf(bytes); }

std::string sha256OfFile(const std::string& path) {
  std::optional<std::string> digest = sha256::hexOfFile(path);
  if (!digest) throw std::runtime_error(msg::kCannotReadModel + path);
  return *digest;
}

StoreMetadata describeModel(const std::string& modelPath) {
  StoreMetadata metadata;
  std::ifstream in(modelPath, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(msg::kCannotReadModel + modelPath);
  metadata.modelSize = static_cast<long long>(in.tellg());
  metadata.modelSha256 = sha256OfFile(modelPath);
  metadata.networkInput = kNetworkInput;
  return metadata;
}

bool sameModel(const StoreMetadata& a, const StoreMetadata& b) {
  return a.modelSha256 == b.modelSha256 && a.modelSize == b.modelSize;
}

std::string modelText(const StoreMetadata& metadata) {
  return "sha256 " + metadata.modelSha256 + ", " + std::to_string(metadata.modelSize) + msg::kBytes;
}
