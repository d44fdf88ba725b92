// camera-search-bench: the bench's options into one library call.
#include "benchmarks/camera_search_bench/camera_search_bench.h"

int main(int argc, char** argv) { return camerasearchbench::run(argc, argv); }
