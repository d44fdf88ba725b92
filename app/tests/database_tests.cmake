# Tests of the real image-retrieval program keeping its database.
add_executable(database_tests ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp)
target_link_libraries(database_tests PRIVATE gallery indexing store testsupport sqlite3_amalgamation ${OpenCV_LIBS}
  GTest::gtest_main)
target_compile_definitions(database_tests PRIVATE
  IMAGE_RETRIEVAL_EXE="$<TARGET_FILE:image-retrieval>"
  MODELS_DIR="${MODELS_DIR}"
  OPENCV_SAMPLE_DATA_DIR="${OPENCV_SAMPLE_DATA_DIR}"
  SQLITE_VEC_DEFAULT_PATH="${SQLITE_VEC_LIBRARY}")
add_dependencies(database_tests image-retrieval test_networks)
gtest_discover_tests(database_tests PROPERTIES TIMEOUT 120)
