# The step engine runs against virtual boards in-process, with loaders from the builder.
target_link_libraries(test_${name} PRIVATE zentool_vdev_inprocess zentool_pack)
