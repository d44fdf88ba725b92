// Where the running program's own files are: beside an installed program
// (`cmake --install build --prefix PREFIX`: PREFIX/bin/PROGRAM, its data in
// PREFIX/share/image-retrieval, its libraries in PREFIX/lib/image-retrieval),
// in the build folder it was built in (BUILD/bin/PROGRAM), or, for a program
// copied anywhere else, nowhere in particular. Plain functions that look at
// the executable's path and the file system each time; safe on any thread.
#pragma once

#include <filesystem>
#include <string>

namespace machine {

// The running executable's path, symbolic links resolved (/proc/self/exe;
// the module file name on Windows). Throws std::runtime_error when it
// cannot be read.
std::filesystem::path executablePath();

enum class ProgramLayout {
  Installed,  // PREFIX/bin beside PREFIX/share/image-retrieval
  BuildTree,  // BUILD/bin beside BUILD/CMakeCache.txt
  Elsewhere,  // any other folder
};

struct ProgramFiles {
  ProgramLayout layout = ProgramLayout::Elsewhere;
  std::filesystem::path programDir;  // the executable's folder
  // PREFIX/share/image-retrieval, or BUILD; empty elsewhere.
  std::filesystem::path dataDir;
  // PREFIX/lib/image-retrieval; empty otherwise.
  std::filesystem::path libraryDir;
};

// The layout of the program whose executable lies in `programDir`.
ProgramFiles programFilesIn(const std::filesystem::path& programDir);

// The layout of the running program. Throws as executablePath.
ProgramFiles programFiles();

// The folder name under PREFIX/share and PREFIX/lib.
inline constexpr const char* kInstallFolder = "image-retrieval";

}  // namespace machine
