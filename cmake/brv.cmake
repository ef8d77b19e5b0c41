# Shared helpers for targets, tests and benchmarks.

# Every test process runs through brv-test-env (tests/guard/test_env.cpp),
# which gives it a private TMPDIR and fails it when it ends early.
set(BRV_TEST_RUNNER ${CMAKE_BINARY_DIR}/tests/guard/brv-test-env)
set(BRV_TEST_ENV ${BRV_TEST_RUNNER})
# How ctest tells a skipped GoogleTest case: GoogleTest lists the skipped
# cases only when the run has finished, so a process that skips and then
# ends early still fails (tests/guard/test_env.cpp).
set(BRV_GTEST_SKIP_REGEX "\\[  SKIPPED \\] 1 test, listed below:")

# brv_setup_sanitizers(list)
# OFF, "undefined" (or ON), "address,undefined" or "thread". Tests of a
# sanitizer build run through scripts/sanitize-env.sh, which reads the
# options and suppressions in sanitize/.
macro(brv_setup_sanitizers list)
  set(_brv_san "${list}")
  if(_brv_san STREQUAL "ON")
    set(_brv_san undefined)
  endif()
  if(_brv_san AND NOT _brv_san STREQUAL "OFF")
    string(REPLACE "," ";" _brv_kinds "${_brv_san}")
    foreach(kind IN LISTS _brv_kinds)
      if(NOT kind MATCHES "^(address|undefined|thread)$")
        message(FATAL_ERROR "BRV_SANITIZE: unknown sanitizer '${kind}'")
      endif()
    endforeach()
    if("thread" IN_LIST _brv_kinds AND "address" IN_LIST _brv_kinds)
      message(FATAL_ERROR "BRV_SANITIZE: address and thread cannot be combined")
    endif()
    set(BRV_SANITIZE_KINDS ${_brv_kinds})
    add_compile_options(-fsanitize=${_brv_san} -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${_brv_san})
    set(BRV_TEST_ENV ${CMAKE_SOURCE_DIR}/scripts/sanitize-env.sh ${BRV_TEST_RUNNER})
    # Linked into every test (brv_add_test), compiled once and never merged
    # with a test's files: <link.h> defines ELF names (ET_EXEC, PF_X) as
    # macros that the tests' ELF fixtures define as constants.
    if("address" IN_LIST _brv_kinds)
      add_library(brv_keep_loaded OBJECT ${CMAKE_SOURCE_DIR}/sanitize/keep_loaded.cpp)
    endif()
    message(STATUS "Sanitizers: ${_brv_san}")
  endif()
endmacro()

# brv_target_sanitize(target kind)
# One test built with a sanitizer of its own. In a build with BRV_SANITIZE it
# takes the build's sanitizers instead: kinds cannot be mixed in one process.
# A cross build runs it plain: under the user-mode emulator neither
# sanitizer's runtime starts (they run in the native builds).
function(brv_target_sanitize target kind)
  if(BRV_SANITIZE_KINDS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=${kind})
  # The seqlocks' fences are what the race tests exercise; TSan models them
  # as plain accesses and says so at every use.
  if(kind STREQUAL "thread")
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
  target_link_options(${target} PRIVATE -fsanitize=${kind})
endfunction()

# brv_setup_test_objects()
# Test and benchmark objects are built lighter than the product's: without
# debug information in the default build (test executables are linked
# with --strip-debug, so it would reach no backtrace or debugger; the
# symbols stay; benchmarks keep the product libraries' line tables for a
# profile; a Debug build keeps line tables), and the tests' own code at
# -Og, where most of their compile time is code generation for GoogleTest's
# and the JSON library's templates (a third less than at -O1). A sanitizer
# build keeps full debug information: its reports, and the suppressions that
# name test functions, need the names.
# No precompiled header: on an eight-way build here, loading one (120 MB for
# GoogleTest, GoogleMock and the standard library) cost each unit more
# system time than parsing the headers, and the whole build a sixth more.
macro(brv_setup_test_objects)
  # GCC 12's bounds and string-overflow warnings misfire at -Og on inlined
  # string copies in the test fixtures; the product's libraries keep them.
  set(BRV_TEST_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>)
  foreach(warning array-bounds stringop-overflow stringop-overread)
    list(APPEND BRV_TEST_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-${warning}>)
  endforeach()
  set(BRV_BENCH_OPTIONS)
  if(NOT BRV_SANITIZE_KINDS AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # Without debug information, split DWARF's two object copies per
    # object are not run either.
    foreach(options BRV_TEST_OPTIONS BRV_BENCH_OPTIONS)
      list(APPEND ${options} $<$<CONFIG:Debug>:-g1> $<$<CONFIG:RelWithDebInfo>:-g0> $<$<CONFIG:RelWithDebInfo>:-gno-split-dwarf>)
    endforeach()
  endif()
endmacro()

# brv_test_folder() / brv_bench_folder()
# Every target of the folder (kits, variant builds, helpers) takes the test
# or the benchmark objects' options.
macro(brv_test_folder)
  add_compile_options(${BRV_TEST_OPTIONS})
endmacro()
macro(brv_bench_folder)
  add_compile_options(${BRV_BENCH_OPTIONS})
endmacro()

# Test and benchmark executables are small and link many at once: mold's
# worker threads cost them more CPU time than they save. Known once the
# folder has set the target's options: a target that picks another linker
# keeps that linker's defaults.
function(_brv_link_one_thread target)
  if(BRV_MOLD)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _brv_link_one_thread_now ${target})")
  endif()
endfunction()
function(_brv_link_one_thread_now target)
  get_target_property(options ${target} LINK_OPTIONS)
  if(NOT options MATCHES "-fuse-ld=(bfd|gold|lld)")
    target_link_options(${target} PRIVATE LINKER:--no-threads)
  endif()
endfunction()

# brv_add_test(name SOURCES a.cpp ... LIBS lib ... [TIMEOUT s] [LABELS l ...] [PROCESSORS n] [PREFIX p])
# One GoogleTest executable; every test case runs as its own ctest test with a
# private TMPDIR and a timeout, so parallel runs never share lock files or hang.
# PROCESSORS: how many of ctest's -j slots one case takes (heavy cases that
# spawn many processes or a browser), so a busy run does not starve them.
# PREFIX: put before every case's name, for a second build of the same cases.
function(brv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  # Sanitized or emulated code runs several times slower; the bounds are
  # for hangs. The cases' own waits on the game or the GPU scale the same
  # way (BRV_TEST_TIME_SCALE, read through guest/time_scale.h).
  set(time_scale 1)
  if(BRV_SANITIZE_KINDS OR CMAKE_CROSSCOMPILING)
    set(time_scale 4)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${time_scale}")
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${BRV_TEST_OPTIONS})
  if(time_scale GREATER 1)
    target_compile_definitions(${name} PRIVATE BRV_TEST_TIME_SCALE=${time_scale})
  endif()
  # The cases of one executable share most of their headers: compiled as a
  # few merged files they parse them once, not once a file. Product sources
  # built again into a test (a variant build) merge with each other, once
  # the folder has added them, and stay files of their own in their library.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL brv_merge_sources ${name} TESTS)")
  if("address" IN_LIST BRV_SANITIZE_KINDS)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:brv_keep_loaded>)
    target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=dlclose)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${BRV_TEST_ENV}")
  # The cases are listed through the runner right after the link.
  add_dependencies(${name} brv_test_env)
  # The debug skeletons (the name indexes of split DWARF) are most of a test
  # executable's size; the objects keep their .dwo files for a debugger. A
  # sanitizer build keeps them: its reports, and the suppressions that name
  # test functions, need the names.
  if(NOT BRV_SANITIZE_KINDS)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  _brv_link_one_thread(${name})
  # Every case is labelled with its executable, so a run can pick whole
  # executables (make check-tsan).
  # The discovery script flattens a property's list into its other
  # properties (a second label would swallow the skip pattern), so the
  # labels are set by a file ctest reads after it, over the cases it listed.
  set(props TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} SKIP_REGULAR_EXPRESSION "${BRV_GTEST_SKIP_REGEX}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    TEST_LIST ${name}_CASES
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
  set(labels ${name} ${T_LABELS})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_CASES)\n  set_tests_properties(\${${name}_CASES} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# brv_test_apart(file ...)
# Test sources compiled each on its own instead of merged with the other
# files of their executable (they define a name another file defines too).
function(brv_test_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# brv_test_merge_group(group file ...)
# Test sources merged only with the other files of their group: executables
# whose files come from several families keep each family's private names
# (helpers, fixtures, aliases in anonymous namespaces) apart without
# compiling each file on its own.
function(brv_test_merge_group group)
  set_source_files_properties(${ARGN} PROPERTIES BRV_MERGE_GROUP ${group})
endfunction()

# One merged file of brv_merge_sources from the includes gathered so far;
# it takes the compile properties its sources share.
macro(_brv_write_merged)
  list(LENGTH files _n)
  file(CONFIGURE OUTPUT ${dir}/merged_${_n}.cpp CONTENT "${text}" @ONLY)
  list(APPEND files ${dir}/merged_${_n}.cpp)
  # Each source is an included file there, and GCC's subobject-linkage
  # warning takes it for a header.
  set_property(SOURCE ${dir}/merged_${_n}.cpp TARGET_DIRECTORY ${target} APPEND PROPERTY
    COMPILE_OPTIONS $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  foreach(_p IN LISTS _brv_source_props)
    if(NOT "${props_${_p}}" STREQUAL "")
      set_property(SOURCE ${dir}/merged_${_n}.cpp TARGET_DIRECTORY ${target} APPEND PROPERTY ${_p} "${props_${_p}}")
    endif()
  endforeach()
  set(text)
  set(in_file 0)
endmacro()

# The source properties that change how one file compiles, and the merge
# group: files merge only with files that have the same ones.
set(_brv_source_props COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES BRV_MERGE_GROUP)

# brv_merge_sources(<target> [TESTS])
# Compiles the target's C++ sources a dozen to a merged file, written in the
# build folder with includes relative to it, so a clone in another folder
# hashes the same text and reuses the cache (CMake's own unity files name
# the sources by absolute path). Files marked by brv_test_apart stay their
# own, as do the APART ones and the runtime's BRV_RT_APART (absolute paths);
# with TESTS, product sources built again into a test merge only with each
# other. Sources with compile properties of their own merge with those that
# share them.
function(brv_merge_sources target)
  cmake_parse_arguments(M "TESTS" "" "APART" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  set(groups)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc)$")
      list(APPEND kept ${src})
      continue()
    endif()
    get_source_file_property(apart ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${src} TARGET_DIRECTORY ${target} GENERATED)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(apart OR generated OR path IN_LIST M_APART OR path IN_LIST BRV_RT_APART)
      list(APPEND kept ${src})
      continue()
    endif()
    set(signature)
    # Product sources built again into a test (a variant build) merge with
    # each other, never with the test's own files, whose helpers they do not
    # know; other product sources in a test stay files of their own.
    # Matched below the checkout: a checkout inside a folder named src
    # would otherwise take every test file for a product source.
    file(RELATIVE_PATH rel_to_project ${PROJECT_SOURCE_DIR} ${path})
    if(M_TESTS AND rel_to_project MATCHES "(^|/)src/")
      string(FIND "${path}" "${PROJECT_SOURCE_DIR}/runtime/src/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${src})
        continue()
      endif()
      set(signature "product;")
      # The library keeps them files of its own (brv_merge_runtime).
      set_property(GLOBAL APPEND PROPERTY BRV_RT_VARIANTS ${path})
    endif()
    foreach(p IN LISTS _brv_source_props)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${p})
      if(NOT value STREQUAL "NOTFOUND")
        string(APPEND signature "${p}=${value};")
      endif()
    endforeach()
    string(MD5 group "${signature}")
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(signature_${group} "${signature}")
      set(first_${group} ${src})
    endif()
    list(APPEND merged_${group} ${path})
  endforeach()
  set(dir ${binary_dir}/${target}.merged)
  set(files)
  foreach(group IN LISTS groups)
    foreach(p IN LISTS _brv_source_props)
      get_source_file_property(props_${p} ${first_${group}} TARGET_DIRECTORY ${target} ${p})
      if(props_${p} STREQUAL "NOTFOUND")
        set(props_${p})
      endif()
    endforeach()
    set(text)
    set(in_file 0)
    foreach(path IN LISTS merged_${group})
      file(RELATIVE_PATH rel ${dir} ${path})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR in_file "${in_file} + 1")
      if(in_file EQUAL 12)
        _brv_write_merged()
      endif()
    endforeach()
    if(in_file GREATER 0)
      _brv_write_merged()
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${files})
endfunction()

# brv_area_copy(<target>)
# A library that compiles an area's sources again, whole (under a sanitizer
# of its own), and that tests link in the area's place, never beside it: no
# program holds both copies, so its sources merge as the area's do and the
# area's own stay merged too. A program that linked both would not link.
function(brv_area_copy target)
  set_property(GLOBAL APPEND PROPERTY BRV_AREA_COPIES ${target})
endfunction()

# brv_sources_under(<out> <folder> <prefix>)
# The sources below <prefix> (an absolute path) that targets of the folder
# and its subfolders compile, but for targets defined below <prefix> and
# the area copies.
function(brv_sources_under out folder prefix)
  set(found)
  string(FIND "${folder}/" "${prefix}" at)
  if(NOT at EQUAL 0)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(copies GLOBAL PROPERTY BRV_AREA_COPIES)
    list(REMOVE_ITEM targets ${copies})
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      if(NOT sources)
        continue()
      endif()
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(src IN LISTS sources)
        if(src MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        string(FIND "${path}" "${prefix}" at)
        if(at EQUAL 0)
          list(APPEND found ${path})
        endif()
      endforeach()
    endforeach()
  endif()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    brv_sources_under(below ${child} ${prefix})
    list(APPEND found ${below})
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# brv_merge_libraries(<folder> [APART path ...])
# Every static or object library defined in the folder or below it compiles
# its sources merged, but for the APART ones.
function(brv_merge_libraries folder)
  cmake_parse_arguments(M "" "" "APART" ${ARGN})
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      brv_merge_sources(${target} APART ${M_APART})
    endif()
  endforeach()
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    brv_merge_libraries(${child} APART ${M_APART})
  endforeach()
endfunction()

# brv_add_bench(name SOURCES a.cpp ... LIBS lib ...)
# Linked whole, the product libraries' line tables and function names
# included, so a benchmark can be profiled as it was built.
function(brv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${BRV_BENCH_OPTIONS})
  _brv_link_one_thread(${name})
endfunction()

# brv_area_headers(<target> <area>...)
# A test that compiles an area's sources again (a variant build) or runs on
# the shared runtime sees each named area's headers and those below it,
# with the area's own include flags, without linking the area's library.
function(brv_area_headers target)
  foreach(area IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:brv_${area},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:brv_${area},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()
