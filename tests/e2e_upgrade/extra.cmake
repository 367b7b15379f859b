# The end-to-end tests run the real binary under the virtual device program, with zentool-pack loaders.
add_dependencies(test_${name} zentool-pack)
if(TARGET zentool-vdev)
  add_dependencies(test_${name} zentool-vdev zentool-vdev-client)
endif()
