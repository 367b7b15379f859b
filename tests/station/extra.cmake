# The server's tests speak HTTP with cpp-httplib's client.
target_compile_options(test_station PRIVATE ${HTTPLIB_CFLAGS})
