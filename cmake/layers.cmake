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
