# Libraries and test programs take every source file under their folder, so a new
# file joins the build without touching a CMakeLists.txt.
function(quorix_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       "${dir}/*.cpp" "${dir}/*.c")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quorix_library(name DIR folder [EXCLUDE subfolder...]) : a static library of the
# folder's sources; an empty folder gives a header-only interface library.
function(quorix_library name)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE" ${ARGN})
  quorix_sources(srcs "${ARG_DIR}")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${ARG_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    set(${name}_VISIBILITY PUBLIC PARENT_SCOPE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# Links dependencies whether the library ended up static or header-only.
function(quorix_link name)
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
