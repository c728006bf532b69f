# A module is a folder under Sources/ and one static library; its sources are every .cpp below
# the folder, so a new file needs no build change. Headers are included as "Module/File.hpp".
file(WRITE ${CMAKE_BINARY_DIR}/wexi_module_anchor.cpp "")

function(wexi_module name)
    cmake_parse_arguments(M "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources} ${CMAKE_BINARY_DIR}/wexi_module_anchor.cpp)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} PUBLIC ${M_DEPENDS} Threads::Threads)
endfunction()

# One GoogleTest binary per test folder: every .cpp in it.
function(wexi_test_folder name)
    cmake_parse_arguments(T "" "TIMEOUT" "DEPENDS;LABELS" ${ARGN})
    include(GoogleTest)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${T_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    target_compile_definitions(${name} PRIVATE
        WEXI_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        WEXI_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
