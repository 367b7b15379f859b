target_link_libraries(test_${name} PRIVATE zentool_pack)
add_dependencies(test_${name} zentool-pack)
