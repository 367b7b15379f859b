target_link_libraries(test_${name} PRIVATE zentool_vdev_inprocess zentool_vdev_model)
if(TARGET zentool-vdev)
  add_dependencies(test_${name} zentool-vdev zentool-vdev-client)
endif()
