# cmake -DMODULES=<web/node_modules> -DVENDOR=<dist/vendor> -P copy-vendor.cmake
# Replaces dist/vendor/ as a whole, so that no file of an earlier version is left behind
# to be bundled.
include(${CMAKE_CURRENT_LIST_DIR}/vendor-files.cmake)
file(REMOVE_RECURSE "${VENDOR}")
foreach(pair IN LISTS PELLITON_PAGE_VENDOR_FILES)
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  get_filename_component(dir "${VENDOR}/${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${MODULES}/${from}" "${VENDOR}/${to}")
endforeach()
