# Tests of the real image-retrieval program on small main directories.
set(RETRIEVAL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_executable(retrieval_tests ${RETRIEVAL_TEST_DIR}/retrieval_test.cpp)
target_link_libraries(retrieval_tests PRIVATE gallery testsupport sqlite3_amalgamation ${OpenCV_LIBS} GTest::gtest_main)
target_compile_definitions(retrieval_tests PRIVATE
  IMAGE_RETRIEVAL_EXE="$<TARGET_FILE:image-retrieval>"
  MODELS_DIR="${MODELS_DIR}"
  OPENCV_SAMPLE_DATA_DIR="${OPENCV_SAMPLE_DATA_DIR}"
  SQLITE_VEC_DEFAULT_PATH="${SQLITE_VEC_LIBRARY}")
add_dependencies(retrieval_tests image-retrieval test_networks)
gtest_discover_tests(retrieval_tests PROPERTIES TIMEOUT 60)

# image-retrieval with inputs prepared ahead and with the ONNX Runtime engine.
add_executable(engine_prefetch_tests ${RETRIEVAL_TEST_DIR}/engine_prefetch_test.cpp)
target_link_libraries(engine_prefetch_tests PRIVATE store testsupport GTest::gtest_main)
target_compile_definitions(engine_prefetch_tests PRIVATE
  IMAGE_RETRIEVAL_EXE="$<TARGET_FILE:image-retrieval>"
  MODELS_DIR="${MODELS_DIR}"
  OPENCV_SAMPLE_DATA_DIR="${OPENCV_SAMPLE_DATA_DIR}")
add_dependencies(engine_prefetch_tests image-retrieval test_networks)
gtest_discover_tests(engine_prefetch_tests PROPERTIES TIMEOUT 120)

# image-retrieval with several inference streams and with batches.
add_executable(streams_tests ${RETRIEVAL_TEST_DIR}/streams_test.cpp)
target_link_libraries(streams_tests PRIVATE gallery store machine testsupport GTest::gtest_main)
target_compile_definitions(streams_tests PRIVATE
  IMAGE_RETRIEVAL_EXE="$<TARGET_FILE:image-retrieval>"
  MODELS_DIR="${MODELS_DIR}"
  OPENCV_SAMPLE_DATA_DIR="${OPENCV_SAMPLE_DATA_DIR}")
add_dependencies(streams_tests image-retrieval test_networks)
gtest_discover_tests(streams_tests PROPERTIES TIMEOUT 120)
