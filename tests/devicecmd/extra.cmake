target_link_libraries(test_${name} PRIVATE zentool_vdev_inprocess)
