# The station page in zentool_core, included from the top CMakeLists.txt. Only the server's source sees
# cpp-httplib's header and its flags, so the rest of the library builds as before.
set_source_files_properties(${CMAKE_SOURCE_DIR}/station/StationServer.cpp PROPERTIES COMPILE_OPTIONS "${HTTPLIB_CFLAGS}")

# The page's files, station/assets/*, become one generated source, so the page loads with no network.
set(STATION_ASSET_DIR ${CMAKE_SOURCE_DIR}/station/assets)
# File, request path, content type (every one text, in UTF-8); in this order the generated table holds them.
set(STATION_ASSETS
  "page.html|/|text/html"
  "station.css|/station.css|text/css"
  "station.js|/station.js|text/javascript")
set(STATION_ASSET_FILES)
foreach(asset ${STATION_ASSETS})
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 file)
  list(APPEND STATION_ASSET_FILES ${STATION_ASSET_DIR}/${file})
endforeach()
set(STATION_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/StationAssets.cpp)
string(REPLACE ";" "," STATION_ASSETS_ARG "${STATION_ASSETS}")
add_custom_command(
  OUTPUT ${STATION_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${STATION_ASSET_DIR} "-DASSETS=${STATION_ASSETS_ARG}"
          -DOUTPUT=${STATION_ASSETS_SOURCE} -P ${CMAKE_SOURCE_DIR}/station/EmbedAssets.cmake
  DEPENDS ${STATION_ASSET_FILES} ${CMAKE_SOURCE_DIR}/station/EmbedAssets.cmake ${CMAKE_SOURCE_DIR}/station/Station.cmake
  COMMENT "Building the station page into the binary"
  VERBATIM)
target_sources(zentool_core PRIVATE ${STATION_ASSETS_SOURCE})
