// The files a database keeps beside itself, each named by the database's
// own path and a suffix: SQLite's journals, the lock of the programs that
// use it and the approximate indexes with the names it is saved under. The
// one list: store/database_file.h names them from it for the store, and
// common/output_file.h refuses an output at any of them. Pure functions; no
// state.
#pragma once

#include <string>
#include <vector>

namespace sidefiles {

// PATH-journal, PATH-wal, PATH-shm: SQLite's own.
inline constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};
// Every side file: the journals, PATH.lock and the indexes PATH.hnsw and
// PATH.ivfpq.
inline constexpr const char* kSuffixes[] = {"-journal", "-wal", "-shm", ".lock", ".hnsw", ".ivfpq"};
// Each index is written under PATH.hnsw.saving-N or PATH.ivfpq.saving-N
// (N the writer's process id) before it is renamed.
inline constexpr const char* kIndexSavingInfixes[] = {".hnsw.saving-", ".ivfpq.saving-"};

// The side files of the database at `databasePath`, in kSuffixes order.
inline std::vector<std::string> of(const std::string& databasePath) {
  std::vector<std::string> files;
  for (const char* suffix : kSuffixes) files.push_back(databasePath + suffix);
  return files;
}

}  // namespace sidefiles
