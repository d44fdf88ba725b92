// Runs a program to completion and collects what it wrote, for tests of the
// real executables. Standard input is /dev/null.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

extern char** environ;

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;  // as the shell sees it: 0..255, or 128+signal
  std::string out;
  std::string err;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits text into lines without their line feeds; a final line feed gives
// no extra empty line.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The lines, each followed by a line feed.
inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines of `err` without those OpenCV's own log writes ("[ WARN:...",
// "[ INFO:...", "[ERROR:...").
inline std::vector<std::string> withoutOpenCvLog(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(err)) {
    if (line.rfind("[ WARN", 0) == 0 || line.rfind("[ INFO", 0) == 0 || line.rfind("[ERROR", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// Runs `argv` (argv[0] is the program path) with the current environment plus
// `extraEnv` (an empty value removes the variable), in `workDir` when given,
// with standard input opened from `inputPath` (a terminal's device, say).
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& extraEnv = {},
                                const std::string& workDir = "", const std::string& inputPath = "/dev/null") {
  TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extraEnv) {
    if (value.empty()) env.erase(key); else env[key] = value;
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readWholeFile(outPath);
  result.err = readWholeFile(errPath);
  return result;
}

// `argv` run as the unprivileged user nobody when this process is root (by
// setpriv), as it is otherwise: file permissions then stop a read as they
// do for any user.
inline std::vector<std::string> asUnprivileged(const std::vector<std::string>& argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Hands `root` and everything below it to the user asUnprivileged runs as
// (nothing to do when this process is not root).
inline void giveToUnprivileged(const std::filesystem::path& root) {
  if (geteuid() != 0) return;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody");
  if (lchown(root.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("cannot chown " + root.string());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("cannot chown " + entry.path().string());
    }
  }
}

// A program started in the background with the current environment and
// standard input /dev/null; standard output and error go to files. Killed,
// if still running, when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv) {
    outPath = files.file("stdout");
    errPath = files.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~BackgroundProcess() { killHard(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string out() const { return readWholeFile(outPath); }
  // Sends `signal` (SIGINT: a Ctrl-C) to the program.
  void send(int signal) const { kill(pid, signal); }
  std::string err() const { return readWholeFile(errPath); }

  // Waits until standard output holds `text`; false when the program ended
  // first, or when `limit` passed.
  bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out().find(text) == std::string::npos) {
      if (hasEnded()) return out().find(text) != std::string::npos;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The exit code as the shell sees it (0..255, or 128+signal), or -1 when
  // the program did not end within `limit`.
  int waitForExit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!hasEnded() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ended ? exitCode : -1;
  }

  void killHard() {
    if (ended) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    record(status);
  }

  // Waits for the end and returns what the program wrote.
  ProcessResult wait() {
    if (!ended) {
      int status = 0;
      waitpid(pid, &status, 0);
      record(status);
    }
    ProcessResult result;
    result.exitCode = exitCode;
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    return result;
  }

 private:
  bool hasEnded() {
    int status = 0;
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) record(status);
    return ended;
  }

  void record(int status) {
    ended = true;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  TempDir files;
  std::string outPath;
  std::string errPath;
  pid_t pid = -1;
  bool ended = false;
  int exitCode = -1;
};

}  // namespace testsupport
