# The end-to-end tests run the real binary under the virtual device program.
if(TARGET zentool-vdev)
  add_dependencies(test_${name} zentool-vdev)
endif()
