# The board-farm tests are Python (labgrid, LAVA and pyudev are Python): each test module runs its
# boards under zentool-vdev itself. They need Debian's python3-labgrid, lava-dispatcher and
# python3-pyudev (scripts/packages-farm.txt, which scripts/test.sh installs) and fail, never skip,
# without them; they run on the system's python3 (integrations/CMakeLists.txt finds it), whose
# packages those are. lava-run wants root, as CI runs.
foreach(test udev labgrid lava)
  add_test(NAME integrations_${test} COMMAND ${ZENTOOL_SYSTEM_PYTHON} -m unittest -v test_${test}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(integrations_${test} PROPERTIES LABELS integrations
    ENVIRONMENT "ZENTOOL_BUILD_DIR=${CMAKE_BINARY_DIR};ZENTOOL_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${CMAKE_SOURCE_DIR}/integrations/labgrid")
  own_runtime_dir(integrations_${test})
endforeach()
