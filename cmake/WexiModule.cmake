# A module is one folder under Sources/ and one static library made of the folder's .cpp files, so
# a new file needs no build change. Headers are included by their path under Sources/
# ("Platform/Base/Log.hpp"), but a target sees only its own folder and the folders of the targets
# it links: each target gets an include root of its own in the build tree holding just its folder.
file(WRITE ${CMAKE_BINARY_DIR}/wexi_module_anchor.cpp "")

function(wexi_module name)
    cmake_parse_arguments(M "" "" "DEPENDS;PRIVATE;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(excluded IN LISTS M_EXCLUDE)
        list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
    add_library(${name} STATIC ${sources} ${CMAKE_BINARY_DIR}/wexi_module_anchor.cpp)

    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/Sources ${CMAKE_CURRENT_SOURCE_DIR})
    set(include_root ${CMAKE_BINARY_DIR}/include/${name})
    get_filename_component(parent ${include_root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    # A subfolder with a CMakeLists.txt is a module of its own (WexiRecorderMac/Devices): its
    # headers are seen only by the targets that link it, so the folder is not linked whole but
    # entry by entry, leaving such subfolders out.
    file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    set(submodules "")
    foreach(entry IN LISTS entries)
        if(EXISTS ${entry}/CMakeLists.txt)
            list(APPEND submodules ${entry})
        endif()
    endforeach()
    if(NOT submodules)
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)
    else()
        # A build folder made before the subfolder became a module links the folder whole.
        if(IS_SYMLINK ${include_root}/${folder})
            file(REMOVE ${include_root}/${folder})
        endif()
        file(MAKE_DIRECTORY ${include_root}/${folder})
        foreach(entry IN LISTS entries)
            if(NOT entry IN_LIST submodules)
                get_filename_component(entry_name ${entry} NAME)
                file(CREATE_LINK ${entry} ${include_root}/${folder}/${entry_name} SYMBOLIC)
            endif()
        endforeach()
    endif()

    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC ${M_DEPENDS} Threads::Threads PRIVATE ${M_PRIVATE})
endfunction()

# One GoogleTest binary per test folder: every .cpp in it. PROCESSORS: how many cores each of its
# tests keeps busy, so that ctest runs fewer others beside it. LABELS: one label (the test
# discovery splits a list into properties of its own).
function(wexi_test_folder name)
    cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS" "DEPENDS;LABELS" ${ARGN})
    include(GoogleTest)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${T_DEPENDS} TestServers GTest::gtest GTest::gmock
        GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    target_compile_definitions(${name} PRIVATE
        WEXI_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        WEXI_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(NOT T_PROCESSORS)
        set(T_PROCESSORS 1)
    endif()
    set(properties TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
    if(T_LABELS)
        list(APPEND properties LABELS ${T_LABELS})
    endif()
    # ctest asks each binary for its tests before running them. A sanitizer build's binary
    # answers in about 1 s on a quiet machine and took over 20 s with every core busy (CMake's
    # default limit is 5 s, which failed a whole loaded run), so the limit is 120 s.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ${properties})
endfunction()
