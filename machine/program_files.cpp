/*
 * Asks the operating system for the running executable's path and judges from the folders around
 * it which layout it lies in.
 */
#include "machine/program_files.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace machine {

namespace fs = std::filesystem;

#ifdef _WIN32

fs::path executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::runtime_error("cannot read the executable's path");
    // A path that was cut comes back with the full buffer size as its length, so only a smaller
    // length shows that all of it fitted.
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

#else

fs::path executablePath() {
  // /proc/self/exe names the executable with symbolic links resolved; the
  // buffer grows until the whole path fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw std::runtime_error("cannot read /proc/self/exe");
    // readlink cuts a long path without an error: 256 bytes read into 256 may be only part of it,
    // so it is read again into 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

#endif

ProgramFiles programFilesIn(const fs::path& programDir) {
  ProgramFiles files;
  files.programDir = programDir;
  if (programDir.filename() != "bin") return files;
  const fs::path prefix = programDir.parent_path();
  std::error_code error;
  // The share folder is tried first, so a prefix that also holds CMakeCache.txt counts as
  // installed; with the error_code overloads a failed look means "no".
  if (fs::is_directory(prefix / "share" / kInstallFolder, error)) {
    files.layout = ProgramLayout::Installed;
    files.dataDir = prefix / "share" / kInstallFolder;
    files.libraryDir = prefix / "lib" / kInstallFolder;
  } else if (fs::is_regular_file(prefix / "CMakeCache.txt", error)) {
    files.layout = ProgramLayout::BuildTree;
    files.dataDir = prefix;
  }
  return files;
}

ProgramFiles programFiles() { return programFilesIn(executablePath().parent_path()); }

}  // namespace machine
