// eval-bench: the bench's options into one library call.
#include "benchmarks/eval_bench/eval_bench.h"

int main(int argc, char** argv) { return evalbench::run(argc, argv); }
