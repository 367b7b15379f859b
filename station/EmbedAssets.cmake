# cmake -DASSET_DIR=... -DASSETS=file|path|type,... -DOUTPUT=file.cpp -P EmbedAssets.cmake
# Writes each file as a raw string literal and the table find_station_asset() looks paths up in.
set(delimiter "ZTASSET")
string(REPLACE "," ";" assets "${ASSETS}")
set(bodies "")
set(rows "")
set(index 0)
foreach(asset ${assets})
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 file)
  list(GET fields 1 path)
  list(GET fields 2 type)
  file(READ ${ASSET_DIR}/${file} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string delimiter )${delimiter}\"")
  endif()
  string(APPEND bodies "const char kAsset${index}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  string(APPEND rows "    {\"${path}\", \"${type}; charset=utf-8\", kAsset${index}, sizeof kAsset${index} - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Made from station/assets/ at build time by station/EmbedAssets.cmake.\n"
  "#include \"station/StationAssets.hpp\"\n\n#include <cstring>\n\nnamespace {\n\n"
  "${bodies}\nconst StationAsset kAssets[] = {\n${rows}};\n\n}  // namespace\n\n"
  "const StationAsset *find_station_asset(const char *path)\n{\n"
  "    for (const StationAsset &asset : kAssets)\n"
  "        if (strcmp(asset.path, path) == 0)\n"
  "            return &asset;\n"
  "    return nullptr;\n}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
