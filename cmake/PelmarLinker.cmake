# Links with mold (Debian's "mold" package, in tools/debian-packages.txt), or with lld when only that is
# installed. The build links a shared application library and over a hundred test programs; mold links
# a test program in about half the processor time of the default linker and a third of its wall time,
# which a machine of few cores feels most. PELMAR_LINKER names one (mold, lld, gold, bfd) or "system"
# for the compiler's default.
include_guard(GLOBAL)
include(CheckLinkerFlag)

set(PELMAR_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the compiler's), mold, lld, gold, bfd or system")

function(pelmar_choose_linker)
  if(PELMAR_LINKER STREQUAL "system")
    return()
  elseif(PELMAR_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${PELMAR_LINKER})
  endif()
  foreach(linker IN LISTS candidates)
    string(MAKE_C_IDENTIFIER "PELMAR_LINKER_${linker}_WORKS" result)
    check_linker_flag(CXX -fuse-ld=${linker} ${result})
    if(${result})
      message(STATUS "Linking with ${linker}")
      add_link_options(-fuse-ld=${linker})
      return()
    endif()
  endforeach()
  if(NOT PELMAR_LINKER STREQUAL "auto")
    message(FATAL_ERROR "PELMAR_LINKER=${PELMAR_LINKER}, but the compiler cannot link with it")
  endif()
endfunction()

pelmar_choose_linker()
