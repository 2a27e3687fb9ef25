# zov_runtime_lookup: the import-name table, the export records and the
# lookup that joins them. The runtime links it; a module's tests in the
# sanitizer builds, which leave the runtime out, include this file for it.
# The table is data shared with tools/mkboot.py; the library's copy is
# generated from it at build time.
set(RUNTIME_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(IMPORT_NAMES_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/import_names.inc)
add_custom_command(OUTPUT ${IMPORT_NAMES_INC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_import_names.py
          ${RUNTIME_SOURCE_DIR}/import_names.tsv ${IMPORT_NAMES_INC}
  DEPENDS ${RUNTIME_SOURCE_DIR}/import_names.tsv ${PROJECT_SOURCE_DIR}/tools/gen_import_names.py
          ${PROJECT_SOURCE_DIR}/tools/nid.py
  VERBATIM)
add_library(zov_runtime_lookup STATIC ${RUNTIME_SOURCE_DIR}/runtime_lookup.cpp
  ${RUNTIME_SOURCE_DIR}/runtime_import_names.cpp ${RUNTIME_SOURCE_DIR}/runtime_export.cpp
  ${IMPORT_NAMES_INC})
target_include_directories(zov_runtime_lookup PUBLIC ${RUNTIME_SOURCE_DIR}
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
