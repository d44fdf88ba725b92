// The files a program writes for its user (--json, --csv, --report,
// --save-dir, saved sheets): the rules every program applies to them, in
// one place. An output is never one of the program's inputs, never inside
// an input folder (nor holding one), and is written without following a
// symbolic link at its name: the bytes go to a new file in the same folder,
// which is then renamed into place. Each check is done before the run
// starts, so a bad output costs no work. Free functions without state.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/messages.h"
#include "common/path_identity.h"

namespace output {

// What a program reads: an output may be none of the files, and lie in
// none of the folders (nor hold one). Empty names are ignored.
struct Inputs {
  std::vector<std::string> files;    // the model, class names, query, database ...
  std::vector<std::string> folders;  // the gallery, the query folder ...
};

namespace detail {

namespace fs = std::filesystem;

inline std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// A new file in `folder` for the bytes of `target`; its path, or "" after
// filling `reason`.
inline std::string makeTemporary(const std::string& folder, const std::string& target, std::string& reason) {
#ifdef _WIN32
  const std::string name = target + ".partial";
  std::ofstream probe(name, std::ios::binary | std::ios::trunc);
  if (!probe) {
    reason = std::strerror(errno);
    return "";
  }
  return name;
#else
  std::string pattern = (fs::path(folder) / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return "";
  }
  ::close(fd);
  return pattern;
#endif
}

// "" when `path` is no input and lies in no input folder.
inline std::string inputRefusal(const std::string& path, const Inputs& inputs) {
  for (const std::string& input : inputs.files) {
    if (!input.empty() && paths::sameFile(path, input)) return msg::kOutputIsInput + path;
  }
  for (const std::string& folder : inputs.folders) {
    if (!folder.empty() && paths::within(path, folder)) return msg::kOutputInInputFolder + folder + ": " + path;
  }
  return {};
}

}  // namespace detail

// "" when `path` may be written as an output file; otherwise the line that
// says why, naming it: it is a symbolic link, an input, inside an input
// folder, a folder, or its folder cannot take a new file ("cannot write
// PATH: reason").
inline std::string fileRefusal(const std::string& path, const Inputs& inputs) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(path, error))) return msg::kOutputIsLink + path;
  std::string refusal = detail::inputRefusal(path, inputs);
  if (!refusal.empty()) return refusal;
  if (fs::is_directory(path, error)) return msg::kOutputIsFolder + path;
  std::string reason;
  const std::string probe = detail::makeTemporary(detail::folderOf(path), path, reason);
  if (probe.empty()) return msg::kOutputCannotWrite + path + ": " + reason;
  fs::remove(probe, error);
  return {};
}

// "" when `dir` may be an output folder: not a symbolic link, no input
// file, inside no input folder and (with `mayHoldInputs` false) holding
// none. The folder itself is not made here.
inline std::string folderRefusal(const std::string& dir, const Inputs& inputs, bool mayHoldInputs = false) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(dir, error))) return msg::kOutputIsLink + dir;
  std::string refusal = detail::inputRefusal(dir, inputs);
  if (!refusal.empty()) return refusal;
  for (const std::string& folder : inputs.folders) {
    if (!mayHoldInputs && !folder.empty() && paths::within(folder, dir)) return msg::kOutputHoldsInputFolder + folder + ": " + dir;
  }
  return {};
}

// "" when an existing folder `dir` can take a new file; else
// "cannot write DIR: reason".
inline std::string folderWritable(const std::string& dir) {
  std::string reason;
  const std::string probe = detail::makeTemporary(dir, dir + "/probe", reason);
  if (probe.empty()) return msg::kOutputCannotWrite + dir + ": " + reason;
  std::error_code error;
  std::filesystem::remove(probe, error);
  return {};
}

// Writes `bytes` to `path`: into a new file beside it, renamed over the
// name, so a link or another file's content at that name is never written
// through. A symbolic link at `path` is not replaced: that is an error.
// Throws std::runtime_error naming the file ("cannot write PATH: reason").
inline void writeFile(const std::string& path, const std::string& bytes) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(path, error))) throw std::runtime_error(msg::kOutputIsLink + path);
  std::string reason;
  const std::string temporary = detail::makeTemporary(detail::folderOf(path), path, reason);
  if (temporary.empty()) throw std::runtime_error(msg::kOutputCannotWrite + path + ": " + reason);
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      fs::remove(temporary, error);
      throw std::runtime_error(msg::kOutputCannotWrite + path + ": " + std::strerror(errno));
    }
  }
#ifndef _WIN32
  // mkstemp makes the file for its owner only; an output gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(temporary.c_str(), 0666 & ~mask);
#endif
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error(msg::kOutputCannotWrite + path + ": " + error.message());
  }
}

}  // namespace output
