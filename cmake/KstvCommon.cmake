# Compiler settings and helpers shared by every component.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter
                    $<$<COMPILE_LANGUAGE:C>:-Werror=implicit-function-declaration>)

# Debug information stays, compressed: a whole tree then takes a fraction of
# the disk, which matters on build machines with little room.
include(CheckCCompilerFlag)
check_c_compiler_flag(-gz KSTV_HAVE_COMPRESSED_DEBUG)
if(KSTV_HAVE_COMPRESSED_DEBUG)
    add_compile_options(-gz)
    add_link_options(-gz)
endif()

if(KSTV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(KSTV_FUZZ)
    # Every library is built with coverage so that the fuzzers can steer.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(KSTV_TESTS OR KSTV_BENCH)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# kstv_add_gtest(NAME sources... LIBS libs... [ENV var=value...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program registered as a single CTest test (quick to register, no
# discovery step at build time). Qt tests run on the offscreen platform.
function(kstv_add_gtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
    if(NOT KSTV_TESTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} kstv-testkit GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KSTV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KSTV_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
        LABELS "${T_LABELS}")
endfunction()

# The suite's programs (kestravon-client, pane-viewer, pane-proxy,
# kestravon-qbus) land in one folder of the build tree, as they do when
# installed, so a program finds its siblings beside itself either way.
set(KSTV_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
function(kstv_program target)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KSTV_PROGRAM_DIR})
endfunction()

# kstv_plugin_exports(target symbol...)
# A plug-in that another program loads exports only its entry points and binds
# every other reference to its own code: a host that carries a library of the
# same names (pane-viewer links the video library too) can then neither take
# the plug-in's calls nor share its state.
function(kstv_plugin_exports target)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
    list(JOIN ARGN "; " symbols)
    file(GENERATE OUTPUT ${script} CONTENT "{\n  global: ${symbols};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
