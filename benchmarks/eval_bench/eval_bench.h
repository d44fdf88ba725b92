// eval-bench: figures for the ranking and the extraction of retrieval-eval.
// run() reads the bench's options from the command line and runs it, as its
// main does (benchmarks/eval_bench/eval_bench_main.cpp); the exit code comes back.
// One call at a time, on the calling thread.
#pragma once

namespace evalbench {

int run(int argc, char** argv);

}  // namespace evalbench
