# The project's build functions: libraries picked by platform, the two kinds of tests, fuzzers.
#
# The platform axis: EXAM_PLATFORM names the implementation of the platform layer. A source file
# named after a platform (FooQt.cpp, FooPosix.cpp, FooX11.cpp, FooWin32.cpp) is built only when
# that platform is one of EXAM_PLATFORM_PARTS:
#   qt     Qt's event loop and widgets, POSIX system calls, X11 (Linux desktops)   Qt Posix X11
#   win32  the Windows API (the native Windows build)                                Win32
# Every other source file is portable and built on every platform.

# exam_add_library(NAME LIBS libs... [QT_LIBS libs...])
#
# One static library NAME from the portable and platform files of the calling folder. The
# folder's Qt files (FooQt.cpp) make a library of their own, NAME_qt, which links NAME and
# QT_LIBS: the portable code never refers to a Qt file by a symbol (it reaches the Qt
# implementation through the tables the program's entry installs), so a program without Qt
# links NAME alone and Qt stays out of it.
function(exam_add_library name)
    cmake_parse_arguments(L "" "" "LIBS;QT_LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    set(qt_sources)
    foreach(part Qt Posix X11 Win32)
        if(part IN_LIST EXAM_PLATFORM_PARTS)
            continue()
        endif()
        list(FILTER sources EXCLUDE REGEX "${part}\\.cpp$")
    endforeach()
    if("Qt" IN_LIST EXAM_PLATFORM_PARTS)
        set(qt_sources ${sources})
        list(FILTER qt_sources INCLUDE REGEX "Qt\\.cpp$")
        list(FILTER sources EXCLUDE REGEX "Qt\\.cpp$")
    endif()
    if(NOT sources)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
        target_link_libraries(${name} INTERFACE ${L_LIBS})
    else()
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
        target_link_libraries(${name} PUBLIC ${L_LIBS})
    endif()
    if(qt_sources)
        add_library(${name}_qt STATIC ${qt_sources})
        target_link_libraries(${name}_qt PUBLIC ${name} ${L_QT_LIBS})
        set_target_properties(${name}_qt PROPERTIES AUTOMOC ON)
        set_property(GLOBAL APPEND PROPERTY EXAM_QT_SOURCES ${qt_sources})
    endif()
endfunction()

# Tests. Portable tests are doctest programs with the platform's own test main
# (tests/support/TestMain<Platform>.cpp, which installs the platform's event loop): they build
# for every platform and never link Qt. Tests of the Qt implementation, and those that drive the
# Qt windows, are Qt Test programs. Every test runs with a private runtime folder.
# Tests that bind the system's fixed ports name the lock "exam-ports" and run through
# EXAM_PORTS_LOCK (tests/support/isolated-ports.sh): in a network namespace of their own where the
# machine allows it, so that they run side by side and no other test run on the machine can take
# their ports; elsewhere one at a time under a file lock of the machine, and then CTest keeps them
# apart within a run as well through the resource lock EXAM_PORTS_RESOURCE ("exam-ports", empty
# when isolated).
set(EXAM_PORTS_LOCK "${CMAKE_SOURCE_DIR}/tests/support/isolated-ports.sh")
execute_process(COMMAND sh -c "[ \"$(id -u)\" = 0 ] && unshare --net true"
                RESULT_VARIABLE exam_no_namespace OUTPUT_QUIET ERROR_QUIET)
if(exam_no_namespace EQUAL 0)
    set(EXAM_PORTS_RESOURCE "")
    message(STATUS "Tests that bind the fixed ports: each in a network namespace of its own")
else()
    set(EXAM_PORTS_RESOURCE exam-ports)
    message(STATUS "Tests that bind the fixed ports: one at a time (no network namespaces here)")
endif()
set(EXAM_TEST_RUNTIME_DIR "${CMAKE_BINARY_DIR}/xdg-runtime")
file(MAKE_DIRECTORY "${EXAM_TEST_RUNTIME_DIR}")
file(CHMOD "${EXAM_TEST_RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(EXAM_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/tests/lsan.supp")
set(EXAM_SANITIZER_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${EXAM_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "ASAN_OPTIONS=detect_odr_violation=0" "UBSAN_OPTIONS=print_stacktrace=1")

# Registers the program `name` (already built) as a CTest test with the common settings.
function(exam_register_test name)
    cmake_parse_arguments(T "XVFB" "TIMEOUT" "RESOURCE_LOCK;ARGS;ENVIRONMENT" ${ARGN})
    set(lock)
    if("exam-ports" IN_LIST T_RESOURCE_LOCK)
        set(lock ${EXAM_PORTS_LOCK})
        list(REMOVE_ITEM T_RESOURCE_LOCK exam-ports)
        list(APPEND T_RESOURCE_LOCK ${EXAM_PORTS_RESOURCE})
    endif()
    # A program of another system runs through its emulator (a Windows build's under Wine).
    set(program ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    if(T_XVFB)
        add_test(NAME ${name}
                 COMMAND ${lock} xvfb-run -a -s "-screen 0 1280x1024x24" ${program} ${T_ARGS})
    else()
        add_test(NAME ${name} COMMAND ${lock} ${program} ${T_ARGS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(environment "XDG_RUNTIME_DIR=${EXAM_TEST_RUNTIME_DIR}" ${EXAM_SANITIZER_ENVIRONMENT}
        ${T_ENVIRONMENT})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
    if(T_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
endfunction()

# exam_add_test(NAME SOURCES files... LIBS libs... [RESOURCE_LOCK locks...] [TIMEOUT s]
#               [ARGS args...] [LINUX_ONLY] [ALSO_ON_QT])
#
# A portable test: a doctest program over the platform's test main (tests/support). LINUX_ONLY
# for a test that calls Linux's own tools or files (unzip, 7z, /proc, namespaces): it is built and
# run only where the target system is Linux; single test cases of that kind are marked in the
# source instead (`* doctest::skip(!kLinux)`). ALSO_ON_QT builds the same tests a second time,
# as NAMEOnQt, over the test main on Qt's event loop.
function(exam_add_test name)
    cmake_parse_arguments(T "LINUX_ONLY;ALSO_ON_QT" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;ARGS" ${ARGN})
    if(T_LINUX_ONLY AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
        return()
    endif()
    set(args)
    if(T_TIMEOUT)
        list(APPEND args TIMEOUT ${T_TIMEOUT})
    endif()
    set(variants ${name})
    if(T_ALSO_ON_QT AND "Qt" IN_LIST EXAM_PLATFORM_PARTS)
        list(APPEND variants ${name}OnQt)
    endif()
    foreach(program ${variants})
        add_executable(${program} ${T_SOURCES})
        if(program STREQUAL name)
            target_link_libraries(${program} PRIVATE ${T_LIBS} exam_test_main)
            set_property(GLOBAL APPEND PROPERTY EXAM_PORTABLE_TESTS ${program})
        else()
            target_link_libraries(${program} PRIVATE ${T_LIBS} exam_test_main_qt)
        endif()
        target_compile_definitions(${program} PRIVATE
            EXAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" EXAM_BINARY_DIR="${CMAKE_BINARY_DIR}")
        exam_register_test(${program} RESOURCE_LOCK ${T_RESOURCE_LOCK} ARGS ${T_ARGS} ${args})
    endforeach()
endfunction()

# exam_add_qt_test(NAME SOURCES files... LIBS libs... [RESOURCE_LOCK locks...] [XVFB]
#                  [TIMEOUT s] [ARGS args...])
#
# A test of the Qt implementation: a Qt Test program, run with the offscreen Qt platform (XVFB:
# under a virtual X display instead). Its sources may include Qt headers.
function(exam_add_qt_test name)
    cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;ARGS" ${ARGN})
    if(NOT "Qt" IN_LIST EXAM_PLATFORM_PARTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_compile_definitions(${name} PRIVATE
        EXAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" EXAM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(T_XVFB)
        set(platform "QT_QPA_PLATFORM=xcb")
        set(xvfb XVFB)
    else()
        set(platform "QT_QPA_PLATFORM=offscreen;DISPLAY=")
        set(xvfb)
    endif()
    set(args)
    if(T_TIMEOUT)
        list(APPEND args TIMEOUT ${T_TIMEOUT})
    endif()
    exam_register_test(${name} ${xvfb} RESOURCE_LOCK ${T_RESOURCE_LOCK} ARGS ${T_ARGS} ${args}
                       ENVIRONMENT "${platform};QT_LOGGING_RULES=qt.qpa.*=false")
    exam_allow_qt(${T_SOURCES})
endfunction()

# Sources outside the Qt implementation that may include Qt headers all the same: those of the
# Qt layer's own tests and of the benchmarks that drive the Qt console. QtHeaderCheck reads the
# list.
function(exam_allow_qt)
    foreach(source ${ARGN})
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        set_property(GLOBAL APPEND PROPERTY EXAM_QT_SOURCES "${path}")
    endforeach()
endfunction()

# exam_add_fuzzer(NAME LIBS libs... [QT])
#
# NAME.cpp of the calling folder holds a libFuzzer entry. With clang it is built as the fuzzer
# NAME, for runs by hand (the configure line is in tests/clock/CMakeLists.txt, a run line in
# tests/files/CMakeLists.txt). Every build replays its seed corpus, tests/fuzz-corpus/NAME,
# through the same entry as the test NAME with "Fuzzer" turned into "CorpusTest". QT: the entry
# uses the Qt implementation (the platform's picture decoders).
function(exam_add_fuzzer name)
    cmake_parse_arguments(F "QT" "" "LIBS" ${ARGN})
    if(F_QT AND NOT "Qt" IN_LIST EXAM_PLATFORM_PARTS)
        return()
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        add_executable(${name} ${name}.cpp)
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    endif()
    string(REPLACE "Fuzzer" "CorpusTest" replay ${name})
    add_executable(${replay} "${CMAKE_SOURCE_DIR}/tests/support/FuzzCorpusReplay.cpp" ${name}.cpp)
    target_link_libraries(${replay} PRIVATE ${F_LIBS})
    exam_register_test(${replay} ARGS "${CMAKE_SOURCE_DIR}/tests/fuzz-corpus/${name}" TIMEOUT 60
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DISPLAY=")
    if(F_QT)
        exam_allow_qt(${name}.cpp)
    else()
        set_property(GLOBAL APPEND PROPERTY EXAM_PORTABLE_TESTS ${replay})
    endif()
endfunction()

# exam_embed_assets(TARGET files...)
#
# Builds the named files of assets/ into TARGET as byte arrays (cmake/EmbedAsset.cmake at build
# time, so an asset redrawn by assets/make-assets.py is taken up by the next build), with
# exam::assetBytes(name) (ui/Assets.h) finding them by file name.
function(exam_embed_assets target)
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/assets")
    set(declarations)
    set(lookups)
    set(index 0)
    foreach(name ${ARGN})
        set(symbol "asset${index}")
        set(input "${CMAKE_SOURCE_DIR}/assets/${name}")
        set(output "${folder}/${symbol}.cpp")
        add_custom_command(OUTPUT "${output}"
            COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
                    -P "${CMAKE_SOURCE_DIR}/cmake/EmbedAsset.cmake"
            DEPENDS "${input}" "${CMAKE_SOURCE_DIR}/cmake/EmbedAsset.cmake"
            COMMENT "Building ${name} into the program" VERBATIM)
        target_sources(${target} PRIVATE "${output}")
        string(APPEND declarations
               "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n")
        string(APPEND lookups
               "    if (name == \"${name}\") return {reinterpret_cast<const char*>(assets::${symbol}), assets::${symbol}_size};\n")
        math(EXPR index "${index} + 1")
    endforeach()
    file(CONFIGURE OUTPUT "${folder}/Assets.cpp" CONTENT
"// Generated by exam_embed_assets (cmake/Exam.cmake); do not edit.
#include \"ui/Assets.h\"

#include <cstddef>

namespace exam {
namespace assets {
@declarations@}  // namespace assets

std::string_view assetBytes(std::string_view name) {
@lookups@    return {};
}

}  // namespace exam
" @ONLY)
    target_sources(${target} PRIVATE "${folder}/Assets.cpp")
endfunction()
