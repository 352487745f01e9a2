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
    list(FILTER srcs EXCLUDE REGEX "^${ARG_DIR}/${ex}(/|$)")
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

# quorix_batch_sources(target SIZE n): the compiler takes the target's files in batches of n
# (a unity build), so the heavy headers they share (the runtime, Asio, Beast, JSON, GoogleTest)
# are read and instantiated once per batch instead of once per file. Files that include Xlib
# stay apart: its macros (None, Bool, Status) would break the files after them. Generated files
# stay apart too, and CMake itself keeps apart the files that carry flags of their own.
# A batch hides a missing #include in all but its first file: -DQUORIX_BATCH_SOURCES=OFF
# compiles every file on its own.
function(quorix_batch_sources target)
  cmake_parse_arguments(ARG "" "SIZE" "" ${ARGN})
  if(NOT QUORIX_BATCH_SOURCES)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_SIZE})
  # In a batch GCC takes every file but the first for a header, and would warn about each
  # class that uses a type from an anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    # A generated file does not exist yet when this runs.
    get_source_file_property(generated "${src}" TARGET_DIRECTORY ${target} GENERATED)
    set(uses_x11 "")
    if(NOT generated)
      file(STRINGS "${src}" uses_x11 REGEX "#include [<\"](X11/|.*/linux/x11/|tests/support/xtest_keys.hpp)"
           LIMIT_COUNT 1)
    endif()
    if(generated OR uses_x11)
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
