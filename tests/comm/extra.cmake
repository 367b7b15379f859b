# Transport tests run against virtual boards in-process.
target_link_libraries(test_${name} PRIVATE zentool_vdev_inprocess)
