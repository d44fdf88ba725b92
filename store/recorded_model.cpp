#include "store/recorded_model.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace {

// One connection opened read-only, closed when it goes.
class ReadOnlyConnection {
 public:
  explicit ReadOnlyConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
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
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.get(), "SELECT key, value FROM database_info;", -1, &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  StoreMetadata record;
  bool any = false;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    if (key == nullptr || text == nullptr) continue;
    const std::string name = key;
    const std::string value = text;
    any = true;
    if (name == "model_sha256") record.modelSha256 = value;
    if (name == "model_size") record.modelSize = std::atoll(value.c_str());
    if (name == "network_input") record.networkInput = value;
    if (name == "preprocessing") record.preprocessing = value;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE || !any) return std::nullopt;
  return record;
}
