// store-bench: the bench's options into one library call.
#include "benchmarks/store_bench/store_bench.h"

int main(int argc, char** argv) { return storebench::run(argc, argv); }
