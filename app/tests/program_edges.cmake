# Tests of every program's edge (options, --help, --version, exit codes) and
# of the retrieval run at its edges (a network that does not fit, a missing
# sqlite-vec file, the main directory as written, the pause).
set(PROGRAM_EDGES_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(program_edges_tests ${PROGRAM_EDGES_TEST_DIR}/program_edges_test.cpp)
target_link_libraries(program_edges_tests PRIVATE testsupport GTest::gtest_main)
target_compile_definitions(program_edges_tests PRIVATE
  PROJECT_VERSION="${PROJECT_VERSION}"
  PROJECT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}"
  IMAGE_RETRIEVAL_PROGRAM="$<TARGET_FILE:image-retrieval>"
  CAMERA_CHECK_PROGRAM="$<TARGET_FILE:camera-check>"
  ENV_REPORT_PROGRAM="$<TARGET_FILE:env-report>"
  DEMO_QUERY_MAKER_PROGRAM="$<TARGET_FILE:demo-query-maker>"
  CAMERA_SEARCH_PROGRAM="$<TARGET_FILE:camera-search>"
  CAMERA_SEARCH_BENCH_PROGRAM="$<TARGET_FILE:camera-search-bench>"
  MODEL_BENCH_PROGRAM="$<TARGET_FILE:model-bench>"
  RETRIEVAL_EVAL_PROGRAM="$<TARGET_FILE:retrieval-eval>"
  EVAL_BENCH_PROGRAM="$<TARGET_FILE:eval-bench>"
  DEMO_VIEW_MAKER_PROGRAM="$<TARGET_FILE:demo-view-maker>"
  STORE_BENCH_PROGRAM="$<TARGET_FILE:store-bench>"
  INDEX_BENCH_PROGRAM="$<TARGET_FILE:index-bench>")
add_dependencies(program_edges_tests image-retrieval camera-check env-report demo-query-maker
                 camera-search camera-search-bench model-bench retrieval-eval eval-bench demo-view-maker
                 store-bench index-bench)
gtest_discover_tests(program_edges_tests PROPERTIES TIMEOUT 60)

add_executable(retrieval_edge_tests ${PROGRAM_EDGES_TEST_DIR}/retrieval_edges_test.cpp)
target_link_libraries(retrieval_edge_tests PRIVATE testsupport sqlite3_amalgamation GTest::gtest_main)
target_compile_definitions(retrieval_edge_tests PRIVATE
  IMAGE_RETRIEVAL_PROGRAM="$<TARGET_FILE:image-retrieval>"
  MODELS_DIR="${MODELS_DIR}"
  OPENCV_SAMPLE_DATA_DIR="${OPENCV_SAMPLE_DATA_DIR}"
  SQLITE_VEC_DEFAULT_PATH="${SQLITE_VEC_LIBRARY}")
add_dependencies(retrieval_edge_tests image-retrieval test_networks)
gtest_discover_tests(retrieval_edge_tests PROPERTIES TIMEOUT 60)
