// store-bench: what the store costs (growth, journal modes, batched commits, an update of an unchanged gallery).
// run() reads the bench's options from the command line and runs it, as its
// main does (benchmarks/store_bench/store_bench_main.cpp); the exit code comes back.
// One call at a time, on the calling thread.
#pragma once

namespace storebench {

int run(int argc, char** argv);

}  // namespace storebench
