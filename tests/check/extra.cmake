# Packages are built in-process with the package builder; the checks run through the real binary.
target_link_libraries(test_${name} PRIVATE zentool_pack)
