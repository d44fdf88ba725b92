// search-bench: the bench's options into one library call.
#include "benchmarks/search_bench/search_bench.h"

int main(int argc, char** argv) { return searchbench::run(argc, argv); }
