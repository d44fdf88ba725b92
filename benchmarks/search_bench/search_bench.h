// search-bench: what each way of searching costs for generated galleries (the store's vec0 search, exact search in memory, the approximate index).
// run() reads the bench's options from the command line and runs it, as its
// main does (benchmarks/search_bench/search_bench_main.cpp); the exit code comes back.
// One call at a time, on the calling thread.
#pragma once

namespace searchbench {

int run(int argc, char** argv);

}  // namespace searchbench
