# pelmar_expose_folder(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>)
#
# Lets <target> (and, when PUBLIC, whatever links it) include the headers of <folder> by the
# folder's name, e.g. "engine/index/database.h" or "peer/peer_link.h", and nothing else beside it.
# Each folder gets an include root of its own in the build tree that holds only a link named after
# the folder, so a target sees exactly the folders of the libraries it links: a header of a layer it
# does not link is not found, and an include that reaches upwards fails to build.
include_guard(GLOBAL)

function(pelmar_expose_folder target scope folder)
  get_filename_component(name ${folder} NAME)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
  string(REPLACE "/" "_" root_name ${relative})
  set(root ${CMAKE_BINARY_DIR}/include/${root_name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
