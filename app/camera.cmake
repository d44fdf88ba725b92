# camera-check: the process entry point, a preview of camera 0 (or camera 1).
# camera_check is the header-only preview loop, written over a capture and a
# display; the program instantiates it with OpenCV's capture and highgui.
add_library(camera_check INTERFACE)
target_link_libraries(camera_check INTERFACE common opencv_core opencv_highgui opencv_videoio)

add_executable(camera-check camera_check_main.cpp)
target_link_libraries(camera-check PRIVATE camera_check opencv_videoio cli)

# The loop with a scripted camera and display.
add_executable(camera_check_test tests/camera_check_test.cpp)
target_link_libraries(camera_check_test PRIVATE camera_check GTest::gtest_main)
gtest_discover_tests(camera_check_test PROPERTIES TIMEOUT 30)

# The real window and the real program, each test on an X server of its own.
add_executable(camera_window_test tests/camera_window_test.cpp tests/camera_program_test.cpp)
target_link_libraries(camera_window_test PRIVATE camera_check opencv_imgproc opencv_imgcodecs opencv_videoio
                      testsupport GTest::gtest_main)
target_compile_definitions(camera_window_test PRIVATE
                           CAMERA_CHECK_PROGRAM="$<TARGET_FILE:camera-check>")
add_dependencies(camera_window_test camera-check)
gtest_discover_tests(camera_window_test PROPERTIES TIMEOUT 90)
