#include "indexing/file_facts.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace indexing {

std::optional<store::FileFacts> readFileFacts(const std::string& path) {
#ifdef _WIN32
  // The file clock's own epoch: the facts are only ever compared with facts
  // read the same way.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  return store::FileFacts{static_cast<long long>(size), static_cast<long long>(sinceEpoch.count())};
#else
  // Nanoseconds since the Unix epoch, as `stat` shows them.
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return store::FileFacts{static_cast<long long>(facts.st_size),
                          static_cast<long long>(facts.st_mtim.tv_sec) * 1000000000LL + facts.st_mtim.tv_nsec};
#endif
}

std::optional<store::FileFacts> readableFileFacts(const std::string& path) {
  std::optional<store::FileFacts> facts = readFileFacts(path);
  if (facts && !std::ifstream(path, std::ios::binary).is_open()) facts.reset();
  return facts;
}

bool fileUnchanged(const std::string& path, const std::optional<store::FileFacts>& recorded) {
  if (!recorded) return false;
  const std::optional<store::FileFacts> facts = readableFileFacts(path);
  return facts && *facts == *recorded;
}

}  // namespace indexing
