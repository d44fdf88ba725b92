// The files a program writes for its user (--json, --csv, --report,
// --save-dir, saved sheets): the rules every program applies to them, in
// one place. "-" names standard output. An output is never one of the
// program's inputs (a database counts with every file beside it, DB.hnsw
// and the journals included), never inside an input folder (nor holding
// one), and never written through a symbolic link to a file.
//
// How a target is written:
//   "-"                    standard output, as it is;
//   a FIFO or a character  opened and written in place (a pipe's reader gets
//   device (/dev/stdout,   the bytes; a device node is never replaced by a
//   /dev/null, /dev/full)  regular file); so is a symbolic link to one;
//   a regular file or a    a new file in the same folder, renamed into place
//   new name               once every byte is written, so that a failed run
//                          leaves the old file as it was;
//   anything else          (a block device, a socket) refused.
// Each check is done before the run starts, so a bad output costs no work.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/side_files.h"
#include "common/path_identity.h"
#include "machine/os.h"

namespace output {

// What a program reads: an output may be none of the files, none of the
// databases' side files, and lie in none of the folders (nor hold one).
// Empty names are ignored.
struct Inputs {
  std::vector<std::string> files;      // the model, class names, query, database ...
  std::vector<std::string> folders;    // the gallery, the query folder ...
  std::vector<std::string> databases;  // each also with sidefiles::of(it)
};

// True for "-", the name of standard output.
inline bool isStandardOutput(const std::string& path) { return path == "-"; }

// The name an output goes by in a message: "standard output" for "-".
inline std::string displayName(const std::string& path) {
  return isStandardOutput(path) ? std::string(msg::kStandardOutput) : path;
}

namespace detail {

namespace fs = std::filesystem;

inline std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// True when `path` (followed through links) is a FIFO or a character
// device: written in place, never replaced.
inline bool writtenInPlace(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && (fs::is_fifo(status) || fs::is_character_file(status));
}

// True when the database file `database`, or one of its side files, is what
// `path` names.
inline bool namesDatabase(const std::string& path, const std::string& database) {
  if (paths::sameFile(path, database)) return true;
  for (const std::string& side : sidefiles::of(database)) {
    if (paths::sameFile(path, side)) return true;
  }
  const std::string resolved = paths::resolved(path).string();
  for (const char* infix : sidefiles::kIndexSavingInfixes) {
    if (resolved.rfind(paths::resolved(database).string() + infix, 0) == 0) return true;
  }
  return false;
}

// "" when `path` is no input and lies in no input folder.
inline std::string inputRefusal(const std::string& path, const Inputs& inputs) {
  for (const std::string& input : inputs.files) {
    if (!input.empty() && paths::sameFile(path, input)) return msg::kOutputIsInput + path;
  }
  for (const std::string& database : inputs.databases) {
    if (!database.empty() && namesDatabase(path, database)) return msg::kOutputIsInput + path;
  }
  for (const std::string& folder : inputs.folders) {
    if (!folder.empty() && paths::within(path, folder)) return msg::kOutputInInputFolder + folder + ": " + path;
  }
  return {};
}

}  // namespace detail

// "" when `path` may be written as an output file; otherwise the line that
// says why, naming it: a symbolic link to anything but a FIFO or a device,
// a block device or a socket, an input or a database's side file, inside an
// input folder, a folder, or its folder cannot take a new file ("cannot
// write PATH: reason"). "-", a FIFO and a character device are taken as
// they are.
inline std::string fileRefusal(const std::string& path, const Inputs& inputs) {
  namespace fs = std::filesystem;
  if (isStandardOutput(path) || detail::writtenInPlace(path)) return {};
  std::error_code error;
  const fs::file_status linkStatus = fs::symlink_status(path, error);
  if (fs::is_symlink(linkStatus)) return msg::kOutputIsLink + path;
  if (fs::is_block_file(linkStatus) || fs::is_socket(linkStatus)) return msg::kOutputIsDevice + path;
  std::string refusal = detail::inputRefusal(path, inputs);
  if (!refusal.empty()) return refusal;
  if (fs::is_directory(linkStatus)) return msg::kOutputIsFolder + path;
  std::string probe;
  std::string reason;
  const int fd = machine::makeTemporaryFile(detail::folderOf(path), path, probe, reason);
  if (fd < 0) return msg::kOutputCannotWrite + path + ": " + reason;
  machine::closeFile(fd);
  fs::remove(probe, error);
  return {};
}

// "" when no two of `paths` (empty ones left out) name one file, "-"
// included; else "two outputs name one file: A, B".
inline std::string distinctRefusal(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i].empty() || names[j].empty()) continue;
      const bool both = isStandardOutput(names[i]) && isStandardOutput(names[j]);
      if (both || (!isStandardOutput(names[i]) && !isStandardOutput(names[j]) && paths::sameFile(names[i], names[j]))) {
        return msg::kOutputSameFile + names[i] + ", " + names[j];
      }
    }
  }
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
  std::string probe;
  std::string reason;
  const int fd = machine::makeTemporaryFile(dir, dir + "/probe", probe, reason);
  if (fd < 0) return msg::kOutputCannotWrite + dir + ": " + reason;
  machine::closeFile(fd);
  std::error_code error;
  std::filesystem::remove(probe, error);
  return {};
}

// One output being written, the way its target takes it (see the top of
// this file): bytes go out as write() is called, and commit() finishes the
// file (a temporary is renamed into place). Throws std::runtime_error naming
// the file, "standard output" for "-" ("cannot write PATH: reason"). A
// writer dropped before commit() removes its temporary file, so the old
// file stays as it was. Move-only.
class Writer {
 public:
  explicit Writer(const std::string& path) : target(path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (isStandardOutput(path)) {
      // Lines the program printed through std::cout go out first.
      std::cout.flush();
      std::fflush(stdout);
      fd = 1;
      return;
    }
    if (detail::writtenInPlace(path)) {
      fd = machine::openForWriting(path);
      if (fd < 0) fail(std::strerror(errno));
      return;
    }
    if (fs::is_symlink(fs::symlink_status(path, error))) throw std::runtime_error(msg::kOutputIsLink + path);
    std::string reason;
    fd = machine::makeTemporaryFile(detail::folderOf(path), path, temporary, reason);
    if (fd < 0) fail(reason);
  }
  ~Writer() {
    if (fd > 2) machine::closeFile(fd);
    if (!temporary.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
  }
  Writer(Writer&& other) noexcept : target(std::move(other.target)), temporary(std::move(other.temporary)), fd(other.fd) {
    other.fd = -1;
    other.temporary.clear();
  }
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes every byte of `bytes`, or throws.
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long long written = machine::writeSome(fd, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) fail(std::strerror(written < 0 ? errno : EIO));
      done += static_cast<std::size_t>(written);
    }
  }

  // Finishes the output: the bytes on disk, a temporary renamed over the
  // name. Throws when any of it fails.
  void commit() {
    if (temporary.empty()) {
      const int written = fd;
      fd = -1;
      if (written > 2 && !machine::closeFile(written)) fail(std::strerror(errno));
      return;
    }
    const int written = fd;
    fd = -1;
    if (!machine::syncFile(written)) {
      const int reason = errno;
      machine::closeFile(written);
      fail(std::strerror(reason));
    }
    if (!machine::closeFile(written)) fail(std::strerror(errno));
    // mkstemp makes the file for its owner only; an output gets the usual mode.
    machine::giveUsualMode(temporary);
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) fail(error.message());
    temporary.clear();
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw std::runtime_error(msg::kOutputCannotWrite + displayName(target) + ": " + reason);
  }

  std::string target;
  std::string temporary;  // empty: written in place
  int fd = -1;
};

// While it lives (when `active`), what the program prints through
// std::cout goes to standard error, so that standard output carries a
// document written to "-" alone. Not copyable.
class ConsoleOnStandardError {
 public:
  explicit ConsoleOnStandardError(bool active) : saved(active ? std::cout.rdbuf(std::cerr.rdbuf()) : nullptr) {}
  ~ConsoleOnStandardError() {
    if (saved != nullptr) std::cout.rdbuf(saved);
  }
  ConsoleOnStandardError(const ConsoleOnStandardError&) = delete;
  ConsoleOnStandardError& operator=(const ConsoleOnStandardError&) = delete;

 private:
  std::streambuf* saved;
};

// Writes `bytes` to `path` as a Writer does, and finishes it. Throws
// std::runtime_error naming the file ("cannot write PATH: reason").
inline void writeFile(const std::string& path, const std::string& bytes) {
  Writer writer(path);
  writer.write(bytes);
  writer.commit();
}

}  // namespace output
