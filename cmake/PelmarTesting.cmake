# pelmar_add_test(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>] [TIMEOUT <s>])
#
# One GoogleTest executable, its cases registered with CTest one by one so that `ctest -j` spreads
# them over the cores. Qt tests run on the offscreen platform so that no display is needed, except cases
# named ...UnderXvfb, which tools/run-test puts on an X display of their own (screenshots). Each run
# of a test program gets a temporary folder of its own (TMPDIR, for its children too), removed when
# the program ends (tools/run-test).
include_guard(GLOBAL)
include(PelmarPrecompiled)

option(PELMAR_TEST_DEBUG_INFO "Keep debug info in test programs of optimised builds" OFF)
option(PELMAR_TEST_OPTIMIZE "Optimise the test programs' own code in optimised builds" OFF)

# How the test programs' own files compile. What they test lives in the libraries, which keep the build's
# optimisation; the test files themselves are mostly expectations and set-up, run once, and optimising
# them and describing them for a debugger cost about half of their compile time. So optimised builds
# compile them without optimisation and without debug info (the Debug build keeps its own options, for
# the sanitizers' reports). The precompiled headers of the tests are made with the same options.
function(pelmar_test_compile_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  if(NOT PELMAR_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(NOT PELMAR_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

function(pelmar_add_test name)
  if(NOT PELMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  pelmar_test_compile_options(${name})
  pelmar_skip_precompiled_headers_in_moc_file(${name})
  # Every test program links the whole application library; with its debug info each weighs about
  # 100 MB and a build tree holds several gigabytes of them. Optimised builds drop it at link time
  # (the libraries and programs keep theirs); the Debug build keeps it for sanitizer reports.
  if(NOT PELMAR_TEST_DEBUG_INFO AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_link_options(${name} PRIVATE LINKER:--strip-debug)
  endif()
  # Test support that programs of every folder share (a private runtime folder for Qt, for one).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # The test environment travels as an `env` prefix: gtest_discover_tests flattens a list-valued
  # ENVIRONMENT property, which would keep only the first variable. PELMAR_TEST_LAN=off keeps every
  # peer service of a test (and the programs it starts) from announcing on the machine's network;
  # LAN tests pin discovery to loopback themselves.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tools/run-test;QT_QPA_PLATFORM=offscreen;PELMAR_TEST_LAN=off;PELMAR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELMAR_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artifacts;${ARG_ENVIRONMENT}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Which precompiled headers fit is known once the directory has added all of the test's libraries.
  # (A deferred call would read ${name} when it runs: the name is written into it now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL pelmar_test_reuse_precompiled_headers [[${name}]])")
endfunction()

# A test's sources are its own .cpp files, whose Qt classes are compiled with them ("x_test.moc"), so the
# file in which Qt's automatic moc gathers a target's other classes stays empty. Loading the precompiled
# headers costs several seconds of processor time per file, which an empty file does not need.
function(pelmar_skip_precompiled_headers_in_moc_file target)
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# The test programs of one kind share one set of precompiled headers: a precompiled Qt header weighs
# a few hundred megabytes, too much for each of a hundred programs. The set is built by a small program
# of its own that links what the tests of that kind link, so that the compile options match.
function(pelmar_test_reuse_precompiled_headers name)
  if(NOT PELMAR_PRECOMPILED_HEADERS)
    return()
  endif()
  get_target_property(libs ${name} LINK_LIBRARIES)
  if(pelmar_app_core IN_LIST libs)
    # Qt's test library defines the folder of the test's directory, so programs of two directories
    # cannot share one set: each directory gets its own.
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" folder "${folder}")
    if(folder STREQUAL "host")
      return()  # one program there: a set of its own would cost more than it saves
    endif()
    set(kind app_${folder})
    set(kind_libs pelmar_app_core Qt6::Test)
    set(groups QT WIDGETS QCORO GTEST)
  elseif(pelmar_host_core IN_LIST libs)
    set(kind host)
    set(kind_libs pelmar_host_core Qt6::Test)
    set(groups QT WIDGETS GTEST)
  elseif(pelmar_engine IN_LIST libs OR pelmar_engine_test_support IN_LIST libs OR pelmar_sync_core_test_support IN_LIST libs OR pelmar_sync_host_core IN_LIST libs)
    set(kind engine)
    set(kind_libs pelmar_engine)
    set(groups ENGINE GTEST)
  elseif(pelmar_devserver_core IN_LIST libs OR Qt6::Core IN_LIST libs)
    set(kind qt)
    set(kind_libs Qt6::Core)
    set(groups QT GTEST)
  else()
    set(kind plain)
    set(kind_libs)
    set(groups GTEST)
  endif()
  set(carrier pelmar_test_headers_${kind})
  if(NOT TARGET ${carrier})
    set(main ${CMAKE_BINARY_DIR}/tests/precompiled/${kind}.cpp)
    file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
    add_executable(${carrier} ${main})
    target_link_libraries(${carrier} PRIVATE ${kind_libs} GTest::gtest GTest::gmock Threads::Threads)
    set_target_properties(${carrier} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/precompiled)
    pelmar_test_compile_options(${carrier})
    pelmar_precompile_headers(${carrier} ${groups})
    # (Its main.cpp uses them, so that they are made: CMake makes a target's precompiled headers only
    # for a file of its own that uses them.)
    pelmar_skip_precompiled_headers_in_moc_file(${carrier})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${carrier})
endfunction()

# Registers every tests/*_test.cpp of a folder as its own test executable named after the file.
# Sources in its support/ folder are compiled once, into a library of objects that each program links,
# unless NO_SUPPORT_SOURCES says that a library the programs link holds them. DEPENDS names programs
# that the tests start and that must therefore be built first. LONG names programs whose cases run
# minutes rather than seconds (randomised runs over many seeds); they get a limit of 600 s so that a
# loaded machine slows them down without failing them.
function(pelmar_add_test_folder folder)
  if(NOT PELMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_SUPPORT_SOURCES" "" "LIBS;ENVIRONMENT;DEPENDS;LONG" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  set(helpers)
  if(NOT ARG_NO_SUPPORT_SOURCES)
    file(GLOB helpers CONFIGURE_DEPENDS ${folder}/support/*.cpp)
  endif()
  set(helper_library)
  if(helpers)
    find_package(GTest REQUIRED)
    file(RELATIVE_PATH helper_library ${PROJECT_SOURCE_DIR} ${folder})
    string(REPLACE "/" "_" helper_library "pelmar_test_helpers_${helper_library}")
    add_library(${helper_library} OBJECT ${helpers})
    target_link_libraries(${helper_library} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${helper_library} PUBLIC ${folder} ${PROJECT_SOURCE_DIR}/tests/support)
    pelmar_test_compile_options(${helper_library})
    pelmar_skip_precompiled_headers_in_moc_file(${helper_library})
  endif()
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name ${test_source} NAME_WE)
    set(timeout 120)
    if(test_name IN_LIST ARG_LONG)
      set(timeout 600)
    endif()
    pelmar_add_test(${test_name} SOURCES ${test_source} LIBS ${ARG_LIBS} ${helper_library}
      ENVIRONMENT ${ARG_ENVIRONMENT} TIMEOUT ${timeout})
    target_include_directories(${test_name} PRIVATE ${folder})
    if(ARG_DEPENDS)
      add_dependencies(${test_name} ${ARG_DEPENDS})
    endif()
  endforeach()
endfunction()
