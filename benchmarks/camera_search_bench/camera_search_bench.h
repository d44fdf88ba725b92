// camera-search-bench: frames shown and queries per second of the live search on a video file.
// run() reads the bench's options from the command line and runs it, as its
// main does (benchmarks/camera_search_bench/camera_search_bench_main.cpp); the exit code comes back.
// One call at a time, on the calling thread.
#pragma once

namespace camerasearchbench {

int run(int argc, char** argv);

}  // namespace camerasearchbench
