/*
 * Works out how many processors and how much memory this process can use, from system calls and
 * the text files under /proc and the cgroup v2 mount. The processor count starts from the affinity
 * mask and is lowered by the smallest cpu.max quota between the process's cgroup and the root; the
 * memory figure is the lower of what the system has available and what the address-space limit
 * leaves. A source that cannot be read gives an empty optional or a fallback count, so callers get
 * an answer without an error path. Nothing is cached: each call reads its sources anew.
 */
#include "machine/machine_limits.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#endif

namespace machine {

namespace {

// The number after `key` on its line of the file at `path` ("VmRSS:  1234 kB"
// gives 1234); nothing when the file or the line is missing.
std::optional<long long> fieldOf(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line, and callers include the colon so that a longer field name
    // cannot match.
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream value(line.substr(key.size()));
    long long number = 0;
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

// The cgroup v2 mount point of /proc/self/mountinfo (the fifth field of the
// line whose file-system type, after " - ", is cgroup2); empty when none.
std::string cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t dash = line.find(" - ");
    // The space after "cgroup2" is part of the match, so a longer type name does not pass.
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    // The loop body is empty because the extraction is the work: after five rounds `field` holds
    // the fifth field. "30 23 0:26 / /sys/fs/cgroup rw" gives "/sys/fs/cgroup".
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    return field;
  }
  return {};
}

// This process's cgroup v2 path: the "0::" line of /proc/self/cgroup.
std::string ownCgroup2Path() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

}  // namespace

int machineCpus() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

int affinityCpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call, for instance on a machine with more CPUs than cpu_set_t has room for, falls
  // through to the machine's count.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return machineCpus();
}

std::optional<int> cpuMaxQuota(const std::string& cpuMaxText) {
  std::istringstream in(cpuMaxText);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  long long microseconds = 0;
  try {
    std::size_t used = 0;
    microseconds = std::stoll(quota, &used);
    // stoll stops at the first character that is not a digit, so "100x" would pass as 100 without
    // this check.
    if (used != quota.size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (microseconds <= 0) return std::nullopt;
  // Integer division rounded up: 150000 of 100000 gives 249999 / 100000 = 2.
  return static_cast<int>(std::max(1LL, (microseconds + period - 1) / period));
}

std::optional<int> cgroupCpuQuota(const std::string& mountRoot, const std::string& cgroupPath) {
  // With an empty mount the paths below would start at the root of the file system.
  if (mountRoot.empty()) return std::nullopt;
  std::optional<int> lowest;
  std::string path = cgroupPath;
  for (;;) {
    std::ifstream in(mountRoot + (path == "/" ? "" : path) + "/cpu.max");
    std::string text;
    // A level without a readable cpu.max is skipped, and the climb goes on to its parents.
    if (in && std::getline(in, text)) {
      const std::optional<int> quota = cpuMaxQuota(text);
      if (quota && (!lowest || *quota < *lowest)) lowest = quota;
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    // Cuts the last part off: "/jobs/ci" becomes "/jobs", then "/". The root is read once as well
    // before the loop ends.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return lowest;
}

std::optional<int> ownCgroupCpuQuota() {
#ifdef __linux__
  return cgroupCpuQuota(cgroup2Mount(), ownCgroup2Path());
#else
  return std::nullopt;
#endif
}

int allowedCpus() {
  int cpus = affinityCpus();
  if (const std::optional<int> quota = ownCgroupCpuQuota()) cpus = std::min(cpus, *quota);
  return std::max(1, cpus);
}

std::optional<long long> availableMemoryBytes() {
  const std::optional<long long> kb = fieldOf("/proc/meminfo", "MemAvailable:");
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<long long> addressSpaceLeftBytes() {
#ifdef __linux__
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<long long> sizeKb = fieldOf("/proc/self/status", "VmSize:");
  if (!sizeKb) return std::nullopt;
  // The limit can be set below the size already in use, which would make the difference negative.
  return std::max(0LL, static_cast<long long>(limit.rlim_cur) - *sizeKb * 1024);
#else
  return std::nullopt;
#endif
}

std::optional<long long> usableMemoryBytes() {
  const std::optional<long long> available = availableMemoryBytes();
  const std::optional<long long> addressSpace = addressSpaceLeftBytes();
  if (available && addressSpace) return std::min(*available, *addressSpace);
  // At most one of the two is known here; if neither is, the empty optional is returned.
  return available ? available : addressSpace;
}

long long residentBytes() { return fieldOf("/proc/self/status", "VmRSS:").value_or(0) * 1024; }

// Adding one byte less than a MiB before the shift rounds up: 1 byte gives 1, 0 gives 0.
long long megabytesRoundedUp(long long bytes) { return (bytes + (1 << 20) - 1) >> 20; }

}  // namespace machine
