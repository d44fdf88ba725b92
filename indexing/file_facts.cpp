/*
 * Judges whether a recorded file is unchanged by reading its size and modification time afresh at
 * each call; nothing is cached.
 */
#include "indexing/file_facts.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "machine/os.h"

namespace indexing {

std::optional<store::FileFacts> readFileFacts(const std::string& path) {
  const std::optional<machine::FileStamp> stamp = machine::fileStamp(path);
  if (!stamp) return std::nullopt;
  return store::FileFacts{stamp->size, stamp->modifiedNanoseconds};
}

std::optional<store::FileFacts> readableFileFacts(const std::string& path) {
  std::optional<store::FileFacts> facts = readFileFacts(path);
  // The stream is a temporary, closed again at once; only whether it opened counts.
  if (facts && !std::ifstream(path, std::ios::binary).is_open()) facts.reset();
  return facts;
}

bool fileUnchanged(const std::string& path, const std::optional<store::FileFacts>& recorded) {
  if (!recorded) return false;
  const std::optional<store::FileFacts> facts = readableFileFacts(path);
  // A missing or unreadable file gives no facts and so counts as changed.
  return facts && *facts == *recorded;
}

}  // namespace indexing
