# The installation tests install the build tree and package it.
target_compile_definitions(test_${name} PRIVATE ZENTOOL_CMAKE_COMMAND="${CMAKE_COMMAND}"
                                                ZENTOOL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}")
add_dependencies(test_${name} zentool-install-data zentool-pack)
if(TARGET zentool-vdev)
  add_dependencies(test_${name} zentool-vdev)
endif()
