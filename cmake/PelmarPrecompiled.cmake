# pelmar_precompile_headers(<target> [ENGINE] [QT] [WIDGETS] [QCORO] [GTEST])
#
# Precompiles the standard headers and the named groups (cmake/precompiled/*.h) for one target. The Qt,
# coroutine and test headers cost most of the compile time of a translation unit of ours; parsed once
# per target they cost it once. Every group needs its library among the target's links (QT: Qt6::Core,
# WIDGETS: Qt6::Widgets, QCORO: QCoro6::Core, ENGINE: nlohmann_json and SQLite, GTEST: GTest::gmock).
# PELMAR_PRECOMPILED_HEADERS=OFF turns it off (to check that every file includes what it uses).
include_guard(GLOBAL)

option(PELMAR_PRECOMPILED_HEADERS "Precompile the heavy headers of the Qt, engine and test targets" ON)

function(pelmar_precompiled_header_files out)
  cmake_parse_arguments(ARG "ENGINE;QT;WIDGETS;QCORO;GTEST" "" "" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/cmake/precompiled)
  set(files ${dir}/std.h)
  foreach(group IN ITEMS ENGINE QT WIDGETS QCORO GTEST)
    if(ARG_${group})
      string(TOLOWER ${group} name)
      list(APPEND files ${dir}/${name}.h)
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(pelmar_precompile_headers target)
  if(NOT PELMAR_PRECOMPILED_HEADERS)
    return()
  endif()
  pelmar_precompiled_header_files(files ${ARGN})
  target_precompile_headers(${target} PRIVATE ${files})
endfunction()
