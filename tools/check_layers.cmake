# The folders of src/ and the folders beneath each, which it alone may
# include: the data flow runs one way, from base up to the driver. Included
# by CMakeLists.txt, which builds one library per folder from these lists
# and refuses to configure a tree that breaks them; run as a script
# (cmake -DSOURCE_DIR=DIR -P check_layers.cmake) by the test suite, which
# catches an include added since the last configure.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(layers base scan indexes release publish driver)
set(layers_base "")
set(layers_scan base)
set(layers_indexes scan base)
set(layers_release base)
set(layers_publish base)
set(layers_driver publish release indexes scan base)

if(NOT SOURCE_DIR)
  set(SOURCE_DIR ${CMAKE_SOURCE_DIR})
endif()

set(layer_violations "")
list(JOIN layers ", " known_layers)
file(GLOB_RECURSE layered_sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(source ${layered_sources})
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT folder IN_LIST layers OR source STREQUAL folder)
    list(APPEND layer_violations "src/${source} is in none of the folders ${known_layers}")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*).*" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" included_folder "${included}")
    if(included MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND layer_violations "src/${source} includes ${included}, a path that climbs out of its folder")
    elseif(included_folder IN_LIST layers AND NOT included_folder STREQUAL folder
           AND NOT included_folder IN_LIST layers_${folder})
      list(APPEND layer_violations "src/${source} includes ${included_folder}/, which is not beneath ${folder}/")
    endif()
  endforeach()
endforeach()
if(layer_violations)
  list(JOIN layer_violations "\n" layer_report)
  message(FATAL_ERROR "${layer_report}")
endif()
