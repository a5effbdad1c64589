# Compiler settings and helpers shared by every component.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    # Sources compiled with a precompiled header (kstv_add_gtest,
    # kstv_qt_precompiled_headers) are cached too only with this sloppiness:
    # ccache then hashes the header's own file, not the defines and time macros
    # the header was built with.
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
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

# Programs, libraries and tests link with LLVM's linker where the machine has
# it: a test program that links the viewer's libraries took 7.8 s of a core
# with the default linker and 3.0 s with lld, and a tree links about 250 of
# them.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KSTV_HAVE_LLD)
if(KSTV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(KSTV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(KSTV_FUZZ)
    # Every library is built with coverage so that the fuzzers can steer. With
    # KSTV_SANITIZE too, one tree serves both: the suite's tests run with the
    # sanitizers (the coverage hooks cost little) and the harnesses link
    # libFuzzer, so CI builds no third tree for fuzzing.
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "KSTV_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# kstv_cxx_precompiled_headers(target header...): the system headers given
# (<header>) precompiled for the target's C++ sources; its C sources have none.
function(kstv_cxx_precompiled_headers target)
    set(headers)
    foreach(header ${ARGN})
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# A test program's own sources are compiled without optimization and debug
# information in an optimized tree: they are checked, never timed (the
# benchmarks keep the tree's flags), and the code they test is the tree's,
# optimized. A test source then compiles in about half the time (a third to a
# half of a plain tree's compile work is the tests' own). A tree built for
# debugging (CMAKE_BUILD_TYPE Debug, as the sanitizer tree is) keeps its flags.
# The precompiled header the test programs share is built with the same
# options: a header of another optimization level is refused.
set(KSTV_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0 -g0>)

if(KSTV_TESTS OR KSTV_BENCH)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    # GoogleTest's, GoogleMock's and the standard library's headers, which
    # every test program includes, compile once per tree into a precompiled
    # header that each test program's C++ sources reuse. A precompiled header
    # holds its code model and defines, and clang refuses one of another code
    # model: as most tests get position-independent code (-fPIC) and threads
    # (-pthread) from what they link, every test program and the header's
    # owner, a program too, are compiled with both.
    # No Qt header is in it: a test sees Qt's keywords or not (QT_NO_KEYWORDS)
    # by the libraries it links, and one header cannot serve both.
    set(pch_main ${CMAKE_BINARY_DIR}/kstv_test_pch_main.cpp)
    file(CONFIGURE OUTPUT ${pch_main} CONTENT "int main() { return 0; }\n")
    add_executable(kstv-test-pch ${pch_main})
    set_target_properties(kstv-test-pch PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    target_compile_options(kstv-test-pch PRIVATE -fPIC -pthread ${KSTV_TEST_CODE_OPTIONS})
    target_link_libraries(kstv-test-pch PRIVATE GTest::gtest GTest::gmock)
    kstv_cxx_precompiled_headers(kstv-test-pch gtest/gtest.h gmock/gmock.h
        algorithm atomic chrono functional map memory mutex set string thread vector)
endif()

# kstv_qt_precompiled_headers(target...)
# Qt's most used headers precompiled once for each of these libraries' C++
# sources: for libraries of many Qt sources, where the header's own build pays.
function(kstv_qt_precompiled_headers)
    foreach(target ${ARGN})
        kstv_cxx_precompiled_headers(${target} QObject QString QStringList QByteArray QVariant QList QHash
            QMap QPointer QTimer QDir QFile QCoreApplication QUrl QJsonDocument QJsonObject QJsonArray QWidget
            memory vector functional)
    endforeach()
endfunction()

# The parser and decoder tests: with the fuzz replays (fuzz/CMakeLists.txt)
# they carry the label "parser", the part of the sanitizer tree that a machine
# of fewer than 8 cores runs (scripts/test.sh); the target kstv-parser-tests
# builds them. A name here that no test has stops the configuration.
set(KSTV_PARSER_TESTS
    spice_demarshallers_test spice_marshallers_test spice_quic_test spice_lz_test spice_glz_decoder_test
    spice_jpeg_decoder_test spice_canvas_images_test spice_region_bitmap_test spice_proxy_uri_test
    spice_spice_option_test spice_usb_ids_test spice_orva_types_test
    broker_api_httpmessageparser_test broker_api_jsongadget_test broker_api_records_auth_test
    broker_api_records_connection_test broker_api_records_enable_test broker_api_records_policies_test
    broker_api_records_workplaces_test core_versionnumber_test
    bus_protocol_test proxy_config_test tunnel_unit_test
    viewer_printing_frame_test viewer_printing_jsonmsg_test vdi_pcsc_proto_test vdi_video_service_frame_test
    viewer_rdp3_url_options_test viewer_rdp3_clipboard_formats_test viewer_startparams_test)

# kstv_parser_test(test target): gives the test the label "parser" and makes
# kstv-parser-tests build its program.
function(kstv_parser_test test target)
    set_property(TEST ${test} APPEND PROPERTY LABELS parser)
    set_property(GLOBAL APPEND PROPERTY KSTV_PARSER_TARGETS ${target})
    set_property(GLOBAL APPEND PROPERTY KSTV_PARSER_ENTRIES ${test})
endfunction()

# kstv_add_gtest(NAME sources... LIBS libs... [ENV var=value...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program registered as a single CTest test (quick to register, no
# discovery step at build time). Qt tests run on the offscreen platform; on X
# (xcb) they load no OpenGL integration, as the suite's programs do not.
function(kstv_add_gtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
    if(NOT KSTV_TESTS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:kstv-testkit-qtgl>)
    target_precompile_headers(${name} REUSE_FROM kstv-test-pch)
    target_compile_options(${name} PRIVATE -fPIC -pthread ${KSTV_TEST_CODE_OPTIONS})
    # The moc output of a test, mostly empty, needs none of the header.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_link_libraries(${name} PRIVATE ${T_LIBS} kstv-testkit kstv-platform-qtgl GTest::gtest GTest::gtest_main
                                          GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KSTV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KSTV_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
        LABELS "${T_LABELS}")
    if(name IN_LIST KSTV_PARSER_TESTS)
        kstv_parser_test(${name} ${name})
    endif()
endfunction()

# kstv_takes_pcscd(test...)
# The tests that start the PC/SC daemon: it serves one socket for the whole
# machine, so such a test waits for the one before it to stop its daemon (a
# lock on the daemon's program, vpcd_support.h). ctest runs them one at a
# time, so that a test's time limit never counts the time another took; the
# lock still orders them between two ctest runs.
function(kstv_takes_pcscd)
    foreach(test ${ARGN})
        if(TEST ${test})
            set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK pcscd)
        endif()
    endforeach()
endfunction()

# kstv_add_test_support(name SOURCES sources... [LIBS libs...])
# Sources that several test programs share (their main(), helpers, scripted
# peers) compile once per tree, as an object library; a test program that
# links it gets its objects as if they were its own sources. LIBS gives what
# the sources include (and their objects then need at the link).
function(kstv_add_test_support name)
    cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${S_SOURCES} ${S_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${S_LIBS} kstv-testkit GTest::gtest GTest::gmock)
endfunction()

# The suite's programs (kestravon-client, pane-viewer, pane-proxy,
# kestravon-qbus) land in one folder of the build tree, as they do when
# installed, so a program finds its siblings beside itself either way.
set(KSTV_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
function(kstv_program target)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KSTV_PROGRAM_DIR})
    kstv_version_section(${target})
endfunction()

# The suite's version, as every program's --version prints it.
set(KSTV_BUILD_NUMBER 26257)
set(KSTV_VERSION_TEXT "${PROJECT_VERSION}.${KSTV_BUILD_NUMBER}")

# kstv_version_section(target [TEXT version])
# The program carries its version text (KSTV_VERSION_TEXT unless given) in the
# ELF section ".kstv_version", where the client reads it without running the
# program (platform_file_version, platform/fileversion.h). Nothing refers to
# the text, so it is marked "retain" (gcc 11, clang 13, binutils 2.36): a link
# with --gc-sections would drop the section otherwise, "used" only keeps the
# compiler from dropping it.
function(kstv_version_section target)
    cmake_parse_arguments(V "" "TEXT" "" ${ARGN})
    if(NOT V_TEXT)
        set(V_TEXT ${KSTV_VERSION_TEXT})
    endif()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_section.c)
    file(CONFIGURE OUTPUT ${source} CONTENT
"/* Generated by kstv_version_section(); read by platform_file_version(). */
#ifdef __has_attribute
#if __has_attribute(retain)
#define KSTV_VERSION_RETAIN retain,
#endif
#endif
#ifndef KSTV_VERSION_RETAIN
#error \"the version section needs the retain attribute to survive --gc-sections\"
#endif
__attribute__((used, KSTV_VERSION_RETAIN section(\".kstv_version\"), aligned(1)))
static const char kstv_version_section_text[] = \"${V_TEXT}\";
")
    target_sources(${target} PRIVATE ${source})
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
