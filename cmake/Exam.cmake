# exam_add_test(NAME SOURCES files... LIBS libs... [RESOURCE_LOCK locks...] [XVFB] [TIMEOUT s])
#
# Builds one Qt Test executable and registers it with CTest. Every test runs with the offscreen
# Qt platform and a private runtime folder; XVFB runs it under a virtual X display instead.
# Tests that bind the system's fixed ports name the lock "exam-ports". CTest keeps such tests of
# one run apart; EXAM_PORTS_LOCK (a file lock of the machine) keeps them apart from those of
# any other test run on the same machine as well (another build folder, another checkout).
set(EXAM_PORTS_LOCK flock -w 3600 /tmp/examclient-test-ports.lock)
set(EXAM_TEST_RUNTIME_DIR "${CMAKE_BINARY_DIR}/xdg-runtime")
file(MAKE_DIRECTORY "${EXAM_TEST_RUNTIME_DIR}")
file(CHMOD "${EXAM_TEST_RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(EXAM_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/tests/lsan.supp")

function(exam_add_test name)
    cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;ARGS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        EXAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" EXAM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(lock)
    if("exam-ports" IN_LIST T_RESOURCE_LOCK)
        set(lock ${EXAM_PORTS_LOCK})
    endif()
    if(T_XVFB)
        add_test(NAME ${name}
                 COMMAND ${lock} xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${name}> ${T_ARGS})
        set(platform "QT_QPA_PLATFORM=xcb")
    else()
        add_test(NAME ${name} COMMAND ${lock} $<TARGET_FILE:${name}> ${T_ARGS})
        set(platform "QT_QPA_PLATFORM=offscreen;DISPLAY=")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${platform};XDG_RUNTIME_DIR=${EXAM_TEST_RUNTIME_DIR};QT_LOGGING_RULES=qt.qpa.*=false;LSAN_OPTIONS=suppressions=${EXAM_LSAN_SUPPRESSIONS}:print_suppressions=0;ASAN_OPTIONS=detect_odr_violation=0;UBSAN_OPTIONS=print_stacktrace=1")
    if(T_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
endfunction()

# exam_add_fuzzer(NAME LIBS libs...)
#
# NAME.cpp of the calling folder holds a libFuzzer entry. With clang it is built as the fuzzer
# NAME, for runs by hand (the configure line is in tests/clock/CMakeLists.txt, a run line in
# tests/files/CMakeLists.txt). Every build replays its seed corpus, tests/fuzz-corpus/NAME,
# through the same entry as the test NAME with "Fuzzer" turned into "CorpusTest".
function(exam_add_fuzzer name)
    cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        add_executable(${name} ${name}.cpp)
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    endif()
    string(REPLACE "Fuzzer" "CorpusTest" replay ${name})
    exam_add_test(${replay} SOURCES "${CMAKE_SOURCE_DIR}/tests/support/FuzzCorpusReplay.cpp" ${name}.cpp
                  LIBS ${F_LIBS} ARGS "${CMAKE_SOURCE_DIR}/tests/fuzz-corpus/${name}" TIMEOUT 60)
endfunction()

# exam_add_library(NAME LIBS libs... [LEAVE_OUT files...])
#
# One static library from the portable and platform files of the calling folder. The platform
# axis: EXAM_PLATFORM names the implementation of the platform layer, and a source file named
# after a platform (FooQt.cpp, FooPosix.cpp, FooX11.cpp, FooWin32.cpp) is built only when that
# platform is one of EXAM_PLATFORM_PARTS:
#   qt     Qt's event loop and widgets, POSIX system calls, X11 (Linux desktops)   Qt Posix X11
#   win32  the Windows API (the native Windows build)                                Win32
# So a port adds files instead of #if ladders. LEAVE_OUT names portable files that this platform
# cannot build yet (they are listed in the configure output).
function(exam_add_library name)
    cmake_parse_arguments(L "" "" "LIBS;LEAVE_OUT" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    foreach(part Qt Posix X11 Win32)
        if(NOT part IN_LIST EXAM_PLATFORM_PARTS)
            list(FILTER sources EXCLUDE REGEX "${part}\\.cpp$")
        endif()
    endforeach()
    if(L_LEAVE_OUT)
        foreach(file IN LISTS L_LEAVE_OUT)
            list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
        endforeach()
        list(JOIN L_LEAVE_OUT ", " left)
        message(STATUS "${EXAM_PLATFORM}: ${name} without ${left}")
    endif()
    if(NOT sources)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
        target_link_libraries(${name} INTERFACE ${L_LIBS})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
