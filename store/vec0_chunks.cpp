/*
 * Walks the rows of a vec0 table through the extension's own storage tables and hands each live
 * row to a callback. It first compares the version recorded in the table with the one layout it
 * knows. For each chunk it then checks the BLOB sizes, fetches the paths too long for their slots
 * in ranges of ids, and builds the rows slot by slot. A mismatch found before the first visit
 * gives OtherLayout, so the caller can still scan another way; after a visit it gives Failed,
 * since a second scan would repeat rows.
 */
#include "store/vec0_chunks.h"

#include "store/sqlite_statement.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace store {

namespace {

// Compared with the version the table itself records, so what counts is the library that created
// it, not the one loaded now.
constexpr const char* kLayoutVersion = "v0.1.7-alpha.2";
constexpr std::size_t kMetadataSlotBytes = 16;
constexpr std::size_t kMetadataPrefixBytes = 12;

// SQLite gives a null pointer for NULL and for an empty BLOB; both become an empty string, as the
// vectors column does when only paths are wanted. The bytes are copied because the pointer is good
// only until the next step.
std::string blobOf(sqlite3_stmt* stmt, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The version of sqlite-vec that created the table, "" when it says none.
std::string createdBy(sqlite3* db) {
  Statement stmt = prepare(db, "SELECT value FROM image_features_info WHERE key = 'CREATE_VERSION';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

// Bits count from the lowest: slot 10 is bit 2 of byte 1. The caller must know that byte slot / 8
// exists.
bool isLive(const std::string& validity, std::size_t slot) {
  return (static_cast<unsigned char>(validity[slot / 8]) >> (slot % 8) & 1u) != 0;
}

// memcpy, because the offset need not be aligned for T. There is no bounds check here; the chunk's
// sizes are compared before the first call.
template <typename T>
T at(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Ids this far apart are still read in one range: the rows between are
// few and short.
constexpr long long kGapInOneRange = 64;

// The long paths of the ids `lowest` to `highest` into `paths`.
bool readTexts(sqlite3_stmt* texts, long long lowest, long long highest, std::map<long long, std::string>& paths) {
  // One prepared statement serves all ranges, and SQLite refuses new bindings until it is reset.
  sqlite3_reset(texts);
  sqlite3_bind_int64(texts, 1, lowest);
  sqlite3_bind_int64(texts, 2, highest);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(texts)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(texts, 1);
    paths[sqlite3_column_int64(texts, 0)] =
        text == nullptr ? "" : std::string(reinterpret_cast<const char*>(text),
                                           static_cast<std::size_t>(sqlite3_column_bytes(texts, 1)));
  }
  return rc == SQLITE_DONE;
}

}  // namespace

ChunkRead forEachChunkedRow(sqlite3* db, int dimension, const std::function<void(StoredRow&& row)>& visit,
                            std::string& error, ChunkColumns columns) {
  if (dimension < 1 || createdBy(db) != kLayoutVersion) return ChunkRead::OtherLayout;
  const bool withVectors = columns == ChunkColumns::PathsAndVectors;
  // The query without vectors puts NULL in their place, so the column numbers below hold for both.
  Statement chunks = prepare(db, withVectors
                                     ? "SELECT c.size, c.validity, c.rowids, v.vectors, m.data FROM image_features_chunks c "
                                       "JOIN image_features_vector_chunks00 v ON v.rowid = c.chunk_id "
                                       "JOIN image_features_metadatachunks00 m ON m.rowid = c.chunk_id ORDER BY c.chunk_id;"
                                     : "SELECT c.size, c.validity, c.rowids, NULL, m.data FROM image_features_chunks c "
                                       "JOIN image_features_metadatachunks00 m ON m.rowid = c.chunk_id ORDER BY c.chunk_id;");
  Statement texts = prepare(db, "SELECT rowid, data FROM image_features_metadatatext00 WHERE rowid BETWEEN ?1 AND ?2;");
  // A storage table or column that is not there makes prepare fail, which is taken as another
  // layout, not as an error.
  if (!chunks || !texts) return ChunkRead::OtherLayout;
  const auto vectorBytes = static_cast<std::size_t>(dimension) * sizeof(float);
  bool visited = false;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(chunks.get())) == SQLITE_ROW) {
    const auto slots = static_cast<std::size_t>(sqlite3_column_int64(chunks.get(), 0));
    const std::string validity = blobOf(chunks.get(), 1);
    const std::string rowids = blobOf(chunks.get(), 2);
    const std::string vectors = blobOf(chunks.get(), 3);
    const std::string metadata = blobOf(chunks.get(), 4);
    // With 1024 slots and 3 floats a row: at least 128 bytes of validity, 8192 of row ids, 12288
    // of vectors and 16384 of metadata. The loops below index by slot alone and rely on this.
    if (validity.size() * 8 < slots || rowids.size() != slots * sizeof(std::int64_t) ||
        (withVectors && vectors.size() != slots * vectorBytes) || metadata.size() != slots * kMetadataSlotBytes) {
      if (!visited) return ChunkRead::OtherLayout;
      error = "the vec0 table's chunks are not of one layout";
      return ChunkRead::Failed;
    }
    // The paths longer than a slot's prefix, for the ids of this chunk:
    // one range of ids at a time, a row moved into the chunk later (a
    // replaced one) in a range of its own.
    std::vector<long long> ids;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (!isLive(validity, slot)) continue;
      // A negative length becomes a huge size_t and so counts as long; the size comparison further
      // down then turns it away.
      if (static_cast<std::size_t>(at<std::int32_t>(metadata, slot * kMetadataSlotBytes)) <= kMetadataPrefixBytes) continue;
      ids.push_back(static_cast<long long>(at<std::int64_t>(rowids, slot * sizeof(std::int64_t))));
    }
    std::sort(ids.begin(), ids.end());
    std::map<long long, std::string> longPaths;
    // Ids 1, 5, 60 and 200 give two ranges: 1 to 60, with gaps of 4 and 55, and 200 by itself
    // after a gap of 140.
    for (std::size_t first = 0; first < ids.size();) {
      std::size_t last = first;
      while (last + 1 < ids.size() && ids[last + 1] - ids[last] <= kGapInOneRange) ++last;
      if (!readTexts(texts.get(), ids[first], ids[last], longPaths)) {
        error = sqlite3_errmsg(db);
        return ChunkRead::Failed;
      }
      first = last + 1;
    }
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (!isLive(validity, slot)) continue;
      StoredRow row;
      row.id = static_cast<long long>(at<std::int64_t>(rowids, slot * sizeof(std::int64_t)));
      const auto length = static_cast<std::size_t>(at<std::int32_t>(metadata, slot * kMetadataSlotBytes));
      if (length <= kMetadataPrefixBytes) {
        // Slot 2 starts at byte 32, with its length in bytes 32 to 35 and its text from 36. The
        // length ends the text, not a terminator.
        row.imagePath.assign(metadata.data() + slot * kMetadataSlotBytes + 4, length);
      } else {
        const auto found = longPaths.find(row.id);
        if (found == longPaths.end() || found->second.size() != length) {
          if (!visited) return ChunkRead::OtherLayout;
          error = "the path of row " + std::to_string(row.id) + " is missing from the vec0 table";
          return ChunkRead::Failed;
        }
        row.imagePath = std::move(found->second);
      }
      if (withVectors) {
        row.features.resize(static_cast<std::size_t>(dimension));
        std::memcpy(row.features.data(), vectors.data() + slot * vectorBytes, vectorBytes);
      }
      // Set before the call, because from here on the callback may have kept a row.
      visited = true;
      visit(std::move(row));
    }
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return ChunkRead::Failed;
  }
  return ChunkRead::Done;
}

}  // namespace store
