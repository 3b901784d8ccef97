# The library's layers as targets, so that the build checks the layering.
#
#   platform < region < channel < debug < bindings/c (the C API), then the library
#
# Each layer is an object library of one folder (ravelin_<name>) that names the
# layers it uses.  Its include directories hold its own folder and those of the
# layers it links, nothing else: the folder is reached through an include root
# of its own in the build tree (include-roots/<folder>/, which holds a link to
# the folder), never through the top of the source tree.  So
# `#include "channel/channel_region.h"` in region/ does not compile
# ("channel/channel_region.h: No such file or directory"), and a layer cannot name one above it in USES: they
# are made bottom up.  The public headers (include/ravelin/) are visible from
# region up; platform sees only the generated <ravelin/version.h>.
#
# The objects of every layer make the one library (ravelin) and its internal
# static twin for the tests (ravelin_internal), which sees every folder.
# Included from the top CMakeLists.txt, before the layers' folders.

# The generated version header alone, and the whole public API over it.
add_library(ravelin_version_header INTERFACE)
target_include_directories(ravelin_version_header INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
add_library(ravelin_api_headers INTERFACE)
target_include_directories(ravelin_api_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(ravelin_api_headers INTERFACE ravelin_version_header)

# What every layer is compiled with: only the API leaves the shared library
# (cmake/ravelin.map), the project's warnings, and the fuzzers' coverage
# instrumentation in a fuzzing build.
add_library(ravelin_layer_options INTERFACE)
target_compile_definitions(ravelin_layer_options INTERFACE RAVELIN_BUILDING)
target_compile_options(ravelin_layer_options INTERFACE -fvisibility=hidden -fvisibility-inlines-hidden)
target_link_libraries(ravelin_layer_options INTERFACE ravelin_warnings)
if(RAVELIN_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(ravelin_layer_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(RAVELIN_LIBRARY_TYPE STREQUAL "STATIC")
  # Without the export attributes the API stays hidden inside whatever the
  # consumer links the archive into.
  target_compile_definitions(ravelin_layer_options INTERFACE RAVELIN_STATIC_DEFINE)
endif()

# ravelin_folder_include_root(<folder> <variable>)
# Sets <variable> to an include root in the build tree that holds only
# <folder> (relative to the top of the source tree) under its own name, so
# that "<folder>/x.h" is found there and no other folder of the tree is.
function(ravelin_folder_include_root folder variable)
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${key})
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  set(target "")
  if(IS_SYMLINK "${root}/${folder}")
    file(READ_SYMLINK "${root}/${folder}" target)
  endif()
  if(NOT target STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
    # New, or left by a source tree at another path.
    file(REMOVE "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  set(${variable} "${root}" PARENT_SCOPE)
endfunction()

# ravelin_add_layer(<name> [USES <layers...>])
# Called from the layer's folder: makes the object library ravelin_<name>,
# which links the layers named after USES (ravelin_<layer>; their include
# directories come with them, and go on to whoever links this one).  The
# folder's CMakeLists.txt then adds the sources with target_sources.
function(ravelin_add_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  set(target ravelin_${name})
  add_library(${target} OBJECT)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  ravelin_folder_include_root("${folder}" root)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  target_link_libraries(${target} PRIVATE ravelin_layer_options)
  foreach(used ${L_USES})
    if(NOT TARGET ravelin_${used})
      message(FATAL_ERROR "layer ${name} uses '${used}', which is not a layer defined below it")
    endif()
    target_link_libraries(${target} PUBLIC ravelin_${used})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RAVELIN_LAYERS ${target})
endfunction()
