// What this process may use of the machine: the processors it may run on
// (its affinity mask, lowered by a cgroup v2 cpu.max quota), the memory the
// system still has available, and the process's own resident size. Plain
// functions that read /proc and /sys each time they are called; safe on any
// thread. Linux; elsewhere the machine's own counts stand in.
#pragma once

#include <optional>
#include <string>

namespace machine {

// The processors this process may keep busy at once, at least 1: the CPUs of
// its affinity mask (sched_getaffinity), lowered by the cgroup v2 cpu.max
// quota of its cgroup or of any cgroup above it, rounded up (a quota of 1.5
// CPUs gives 2).
int allowedCpus();

// Every processor of the machine, whatever the process may use
// (std::thread::hardware_concurrency, at least 1).
int machineCpus();

// The CPUs in this process's affinity mask; the machine's count when it
// cannot be read.
int affinityCpus();

// The lowest cpu.max quota, in CPUs rounded up, of the cgroup v2 `cgroupPath`
// (as /proc/self/cgroup gives it, "/a/b") and the cgroups above it, under the
// cgroup v2 mount `mountRoot`. Nothing when no cgroup on the way sets one
// ("max") or none can be read.
std::optional<int> cgroupCpuQuota(const std::string& mountRoot, const std::string& cgroupPath);

// The quota of one cpu.max text ("150000 100000" gives 2, "max 100000" and
// anything unreadable nothing).
std::optional<int> cpuMaxQuota(const std::string& cpuMaxText);

// This process's cgroup v2 quota (its cgroup found in /proc/self/cgroup, the
// mount in /proc/self/mountinfo), as cgroupCpuQuota. Nothing when there is
// none.
std::optional<int> ownCgroupCpuQuota();

// The memory the system can still give without swapping (MemAvailable of
// /proc/meminfo), in bytes; nothing when it cannot be read.
std::optional<long long> availableMemoryBytes();

// What is left of this process's address-space limit (RLIMIT_AS, `ulimit
// -v`) above its virtual size now (VmSize), in bytes, 0 at least; nothing
// when no limit is set or it cannot be read.
std::optional<long long> addressSpaceLeftBytes();

// The memory this process can still take: the lower of availableMemoryBytes
// and addressSpaceLeftBytes, whichever are known; nothing when neither is.
std::optional<long long> usableMemoryBytes();

// This process's resident size now (VmRSS of /proc/self/status), in bytes;
// 0 when it cannot be read.
long long residentBytes();

// `bytes` in whole megabytes (MiB), rounded up: the unit of the memory
// figures the programs print.
long long megabytesRoundedUp(long long bytes);

}  // namespace machine
