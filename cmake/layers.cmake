# The layers' include paths. Every header of the product is included by its path from the
# source root ("service/net/pop3.h"), but no product target has the source root on its include
# path: each target sees a folder of its own in the build tree (layers/<target>/) holding links
# to the parts of the source tree it owns, and gets the folders of the targets it links through
# their public include paths. So a unit can include only its own layer's headers and those of
# the layers below it; an include of a higher layer is a missing file, and the build fails.
# Tests and benchmarks, above everything, see the whole source root.
#
#   kestrin_layer(TARGET PATH...)   TARGET's own headers: folders or single headers of the source
#                                   tree (PATH relative to its root); public, for what links it.
#   kestrin_check_layers()          after the last add_subdirectory: no product target has the
#                                   source root itself on its include path.

set(KESTRIN_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

function(kestrin_layer target)
  set(view ${KESTRIN_LAYERS_DIR}/${target})
  # Made anew at each configure, so that a path taken out of the list is gone from the view.
  file(REMOVE_RECURSE ${view})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "kestrin_layer(${target}): ${path} is not in the source tree")
    endif()
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${view})
endfunction()

# kestrin_check_layers(): fails the configure when a target of the product (anything outside
# tests/ and bench/) puts the source root itself on its include path, which would let it, and
# whatever links it, include every layer.
function(kestrin_check_layers)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    if(dir STREQUAL "${CMAKE_SOURCE_DIR}/tests" OR dir STREQUAL "${CMAKE_SOURCE_DIR}/bench")
      continue()
    endif()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(paths ${target} ${property})
        if(paths AND CMAKE_SOURCE_DIR IN_LIST paths)
          message(FATAL_ERROR "${target} has the source root on its include path; name the "
                              "folders it owns with kestrin_layer (cmake/layers.cmake)")
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
