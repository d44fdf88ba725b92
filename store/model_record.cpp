// VecManager's model record (database_info), the database's identity, its
// integrity check and its file change counter.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "store/integrity_check.h"
#include "store/sqlite_statement.h"
#include "store/vec_manager.h"

namespace store {

// Three outcomes: true with a record, true with `metadata` empty when the table does not exist,
// and false when reading failed. Rows are collected in a local record that is handed over only
// after the last one, so a failure midway leaves `metadata` empty.
bool VecManager::readMetadata(std::optional<StoreMetadata>& metadata) {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  metadata.reset();
  Statement exists = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='database_info';");
  // A failed prepare is turned into SQLITE_ERROR, which is neither DONE nor ROW, so it ends in the
  // same failure branch as a failed step.
  const int found = exists ? sqlite3_step(exists.get()) : SQLITE_ERROR;
  if (found == SQLITE_DONE) return true;
  Statement stmt = found == SQLITE_ROW ? prepare(db, "SELECT key, value FROM database_info;") : nullptr;
  if (!stmt) {
    fail();
    reportRead();
    return false;
  }
  StoreMetadata read;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::string key = columnText(stmt.get(), 0);
    const std::string value = columnText(stmt.get(), 1);
    // Keys not listed here, such as database_id, are passed over, and a key with no row leaves its
    // field at StoreMetadata's default.
    if (key == "model_sha256") read.modelSha256 = value;
    if (key == "model_size") read.modelSize = std::atoll(value.c_str());
    if (key == "network_input") read.networkInput = value;
    if (key == "preprocessing") read.preprocessing = value;
    if (key == "decode") read.decode = value;
    if (key == "pooling") read.pooling = value;
    if (key == "vector_length") read.vectorLength = std::atoi(value.c_str());
    if (key == "table_form") read.tableForm = value;
    if (key == "gallery_dir") read.galleryDir = value;
    if (key == "shard_index") read.shardIndex = std::atoi(value.c_str());
    if (key == "shard_count") read.shardCount = std::atoi(value.c_str());
    if (key == "shard_hash") read.shardHash = value;
    if (key == "same_product_threshold") {
      // Text that is not wholly a number reads as NaN, for the reader to refuse.
      char* end = nullptr;
      const float threshold = std::strtof(value.c_str(), &end);
      // strtof stops at the first character it cannot use: for "0.75x" `end` points at the x, one
      // short of the end, so the text is not whole. Empty text needs its own test, since there
      // `end` equals the end of the string.
      const bool whole = !value.empty() && end == value.c_str() + value.size();
      read.sameProductThreshold = whole ? threshold : std::numeric_limits<float>::quiet_NaN();
    }
    if (key == "threshold_model_sha256") read.thresholdModelSha256 = value;
    if (key == "threshold_model_size") read.thresholdModelSize = std::atoll(value.c_str());
  }
  if (rc != SQLITE_DONE) {
    fail();
    reportRead();
    return false;
  }
  metadata = read;
  return true;
}

bool VecManager::writeMetadata(const StoreMetadata& metadata) {
  return asChange([&] { return writeRecord(metadata); });
}

bool VecManager::writeRecord(const StoreMetadata& metadata) {
  if (!execute("CREATE TABLE IF NOT EXISTS database_info (key TEXT PRIMARY KEY, value TEXT NOT NULL);")) return false;
  // An empty pooling is stored as "none" and comes back from readMetadata as that word, not as
  // empty text.
  std::vector<std::pair<const char*, std::string>> entries = {
      {"model_sha256", metadata.modelSha256},
      {"model_size", std::to_string(metadata.modelSize)},
      {"network_input", metadata.networkInput},
      {"preprocessing", metadata.preprocessing},
      {"pooling", metadata.pooling.empty() ? std::string("none") : metadata.pooling},
      {"vector_length", std::to_string(metadata.vectorLength)},
      {"table_form", metadata.tableForm},
  };
  if (!metadata.decode.empty()) entries.push_back({"decode", metadata.decode});
  if (!metadata.galleryDir.empty()) entries.push_back({"gallery_dir", metadata.galleryDir});
  // A shard count of 0 means the database is no shard, and no shard keys are written.
  if (metadata.shardCount > 0) {
    entries.push_back({"shard_index", std::to_string(metadata.shardIndex)});
    entries.push_back({"shard_count", std::to_string(metadata.shardCount)});
    entries.push_back({"shard_hash", metadata.shardHash});
  }
  // The threshold is written together with the hash and size of the model it belongs to.
  if (metadata.sameProductThreshold) {
    char threshold[32];
    // Nine significant digits tell any two floats apart: 0.1f is written as 0.100000001. The
    // longest such text, about 15 characters, fits the buffer.
    std::snprintf(threshold, sizeof threshold, "%.9g", *metadata.sameProductThreshold);  // reads back exactly
    entries.push_back({"same_product_threshold", threshold});
    entries.push_back({"threshold_model_sha256", metadata.thresholdModelSha256});
    entries.push_back({"threshold_model_size", std::to_string(metadata.thresholdModelSize)});
  }
  for (const auto& [key, value] : entries) {
    Statement stmt = prepare(db, "INSERT OR REPLACE INTO database_info (key, value) VALUES (?, ?);");
    if (!stmt) return fail();
    // SQLITE_STATIC makes SQLite keep the pointers without copying; both texts live in `entries`,
    // which outlasts the statement of each round.
    sqlite3_bind_text(stmt.get(), 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 2, value.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail();
  }
  // OR IGNORE keeps an identity already there, so rewriting the record does not change it. A new
  // one is 16 random bytes as 32 lowercase hex digits.
  return execute("INSERT OR IGNORE INTO database_info (key, value) VALUES ('database_id', lower(hex(randomblob(16))));");
}

// Gives "" for a sound file, otherwise the damage or the read error. Only a read error goes
// through fail(); after damage lastErrorText stays empty, which tells the two apart.
std::string VecManager::checkIntegrity() {
  lastErrorText.clear();
  lastErrorCode = SQLITE_OK;
  const store::IntegrityFinding finding = store::quickCheck(db);
  if (!finding.readError.empty()) {
    fail();
    return lastErrorText;
  }
  return finding.damage;
}

std::string VecManager::databaseId() {
  // Comparing with an optional that holds true turns away both a missing table and a lookup
  // without an answer. A missing row or failed query gives "" as well, so "" means no identity
  // could be read.
  if (findTable("database_info") != std::optional<bool>(true)) return "";
  Statement stmt = prepare(db, "SELECT value FROM database_info WHERE key = 'database_id';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return columnText(stmt.get(), 0);
}

// Works as databaseId() does, but on the table database_state.
std::string VecManager::stateToken() {
  if (findTable("database_state") != std::optional<bool>(true)) return "";
  Statement stmt = prepare(db, "SELECT value FROM database_state WHERE key = 'state_token';");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  return columnText(stmt.get(), 0);
}

std::optional<std::uint32_t> VecManager::fileChangeCounter() {
  sqlite3_file* file = nullptr;
  // Borrows the file SQLite already has open: opening and closing another descriptor would drop
  // the process's POSIX locks on the database. The file stays SQLite's and must not be closed
  // here.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char counter[4] = {};
  // The change counter is the four bytes at offset 24 of the database header. A file too short to
  // hold them gives a short-read code, not SQLITE_OK, and so no value.
  if (file->pMethods->xRead(file, counter, sizeof counter, 24) != SQLITE_OK) return std::nullopt;
  // The bytes are stored highest first: 0, 0, 1, 2 gives 1 * 256 + 2 = 258. Widening before the
  // shift keeps a top byte of 128 or more out of the sign bit of an int.
  return (std::uint32_t{counter[0]} << 24) | (std::uint32_t{counter[1]} << 16) | (std::uint32_t{counter[2]} << 8) |
         std::uint32_t{counter[3]};
}

}  // namespace store
