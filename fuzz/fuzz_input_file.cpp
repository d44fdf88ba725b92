/*
 * Gives readers that need a path a file holding the current bytes. Each suffix gets one path on
 * first use, overwritten by later calls and removed with its side files when the static map is
 * destroyed.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "fuzz_targets.h"

namespace fuzzing {

namespace {

struct InputFiles {
  std::map<std::string, std::string> bySuffix;
  ~InputFiles() {
    for (const auto& [suffix, path] : bySuffix) {
      std::remove(path.c_str());
      for (const char* side : {"-journal", "-wal", "-shm", ".saved"}) std::remove((path + side).c_str());
    }
  }
};

}  // namespace

const std::string& writeInputFile(const std::uint8_t* data, std::size_t size, const char* suffix) {
  static InputFiles files;
  std::string& path = files.bySuffix[suffix];
  if (path.empty()) {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/fuzz-input-" +
           std::to_string(::getpid()) + suffix;
  }
  // Side files left by the previous input would otherwise sit beside the new bytes under the
  // matching name.
  for (const char* side : {"-journal", "-wal", "-shm"}) std::remove((path + side).c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) throw std::runtime_error("cannot write the fuzz input " + path);
  return path;
}

}  // namespace fuzzing
