# The step engine and the multi-stage handlers run against virtual boards in-process, with loaders from the builder.
target_link_libraries(test_${name} PRIVATE zentool_vdev_inprocess zentool_pack)
