# The page's libraries, installed from the npm registry by scripts/install-deps (npm ci in
# web/), are copied into dist/vendor/ before the asset bundle is generated from dist/.
# Included from the top level, so that the bundle's custom command can depend on the copied
# files directly: PELLITON_PAGE_VENDOR lists them.
include(${CMAKE_CURRENT_LIST_DIR}/vendor-files.cmake)
set(_modules ${CMAKE_CURRENT_LIST_DIR}/node_modules)
set(_vendor ${CMAKE_SOURCE_DIR}/dist/vendor)
if(NOT EXISTS ${_modules}/.package-lock.json)
  message(FATAL_ERROR "The page's libraries are not installed in ${_modules}: run scripts/install-deps")
endif()
set(_inputs ${CMAKE_CURRENT_LIST_DIR}/package-lock.json)
set(PELLITON_PAGE_VENDOR "")
foreach(pair IN LISTS PELLITON_PAGE_VENDOR_FILES)
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(APPEND _inputs ${_modules}/${from})
  list(APPEND PELLITON_PAGE_VENDOR ${_vendor}/${to})
endforeach()
add_custom_command(
  OUTPUT ${PELLITON_PAGE_VENDOR}
  COMMAND ${CMAKE_COMMAND} -DMODULES=${_modules} -DVENDOR=${_vendor}
          -P ${CMAKE_CURRENT_LIST_DIR}/copy-vendor.cmake
  DEPENDS ${_inputs} ${CMAKE_CURRENT_LIST_DIR}/copy-vendor.cmake ${CMAKE_CURRENT_LIST_DIR}/vendor-files.cmake
  COMMENT "Copying the page's libraries into dist/vendor"
  VERBATIM)
add_custom_target(pelliton_page_vendor ALL DEPENDS ${PELLITON_PAGE_VENDOR})
