# The retrieval run and its program.
add_library(retrieval retrieval.cpp)
target_link_libraries(retrieval PUBLIC common features PRIVATE gallery indexing report store ${OpenCV_LIBS})

add_executable(image-retrieval image_retrieval_main.cpp)
target_link_libraries(image-retrieval PRIVATE retrieval cli engine_cli features)

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/retrieval_tests.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/database_tests.cmake)
