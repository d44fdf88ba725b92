/*
 * Reads the key and value rows of `database_info` into a StoreMetadata over a short-lived
 * read-only connection. A file check comes first, then the open, the prepare and a loop over the
 * rows; a failure at any of them gives nullopt. Connection and statement are locals, so each
 * return releases them.
 */
#include "store/recorded_model.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "store/sqlite_statement.h"

namespace store {

namespace {

// One connection opened read-only, closed when it goes.
class ReadOnlyConnection {
 public:
  explicit ReadOnlyConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, so it is closed here before
      // the null marks the failure.
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~ReadOnlyConnection() { sqlite3_close(db); }
  ReadOnlyConnection(const ReadOnlyConnection&) = delete;
  ReadOnlyConnection& operator=(const ReadOnlyConnection&) = delete;
  sqlite3* get() const { return db; }

 private:
  sqlite3* db = nullptr;
};

}  // namespace

std::optional<StoreMetadata> peekModelRecord(const std::string& databasePath) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(databasePath, error)) return std::nullopt;
  const ReadOnlyConnection connection(databasePath);
  if (connection.get() == nullptr) return std::nullopt;
  sqlite3_busy_timeout(connection.get(), VecManager::kBusyTimeoutMilliseconds);
  // Declared after the connection, so it is finalized first; sqlite3_close refuses while a
  // statement is alive.
  const store::Statement statement = store::prepare(connection.get(), "SELECT key, value FROM database_info;");
  if (!statement) return std::nullopt;
  StoreMetadata record;
  bool any = false;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const std::string key = store::columnText(statement.get(), 0);
    const std::string value = store::columnText(statement.get(), 1);
    any = true;
    if (key == "model_sha256") record.modelSha256 = value;
    if (key == "model_size") record.modelSize = std::atoll(value.c_str());
    if (key == "network_input") record.networkInput = value;
    if (key == "preprocessing") record.preprocessing = value;
    if (key == "pooling") record.pooling = value;
    if (key == "decode") record.decode = value;
    if (key == "gallery_dir") record.galleryDir = value;
  }
  // A loop ended by an error discards the fields already read, so no partial record gets out.
  if (rc != SQLITE_DONE || !any) return std::nullopt;
  return record;
}

}  // namespace store
