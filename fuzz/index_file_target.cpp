#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "search/hnsw_index.h"
#include "search/index_file.h"

namespace fuzzing {

namespace {

// Offsets of the header (search/index_file.cpp): the body's checksum at 56,
// the header's, over bytes 0-247, at 248.
void renewChecksums(std::string& bytes) {
  search::IndexChecksum body;
  body.add(bytes.data() + search::kIndexHeaderBytes, bytes.size() - search::kIndexHeaderBytes);
  const std::uint64_t bodyValue = body.value();
  std::memcpy(bytes.data() + 56, &bodyValue, sizeof bodyValue);
  search::IndexChecksum header;
  header.add(bytes.data(), 248);
  const std::uint64_t headerValue = header.value();
  std::memcpy(bytes.data() + 248, &headerValue, sizeof headerValue);
}

void loadAndUse(const std::string& path) {
  try {
    search::HnswIndex::readStamp(path);
  } catch (const search::IndexFileError&) {
  }
  try {
    // A gigabyte at most: a size the checks let through must be one the
    // file's length allows.
    search::HnswIndex::Loaded loaded = search::HnswIndex::load(path, std::size_t{1} << 30);
    search::HnswIndex& index = loaded.index;
    const std::vector<float> query(static_cast<std::size_t>(index.dimension()), 0.5f);
    index.search(query.data(), 10);
    index.add(static_cast<long long>(index.liveRows() + index.deletedRows() + 7), query.data());
    index.search(query.data(), 10);
    index.save(path + ".saved", loaded.stamp);
  } catch (const search::IndexFileError&) {
  }
}

}  // namespace

void indexFile(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  loadAndUse(writeInputFile(data, size, ".hnsw"));
  if (bytes.size() < search::kIndexHeaderBytes) return;
  renewChecksums(bytes);
  loadAndUse(writeInputFile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), ".hnsw"));
}

}  // namespace fuzzing
