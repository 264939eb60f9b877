# The programs and the data files they read from their own folder (the base folder):
# themes/, locale/, crystals/ and news.json. The build stages them in ${QV_BIN_DIR}, so the
# wallet runs from the build tree as it does from an installation (cmake --install).
set(QV_BIN_DIR "${CMAKE_BINARY_DIR}/bin")

# Front-end files that the theme serves, taken from the npm packages that scripts/setup
# installs (pinned in package-lock.json): <package path>|<path under static/vendor>.
set(QV_VENDOR_FILES
  "bootstrap/dist/css/bootstrap.min.css|bootstrap/css/bootstrap.min.css"
  "bootstrap/dist/js/bootstrap.bundle.min.js|bootstrap/js/bootstrap.bundle.min.js"
  "material-icons/iconfont/filled.css|material-icons/iconfont/filled.css"
  "material-icons/iconfont/material-icons.woff2|material-icons/iconfont/material-icons.woff2"
  "material-icons/iconfont/material-icons.woff|material-icons/iconfont/material-icons.woff"
  "@fontsource/roboto/400.css|roboto/400.css"
  "@fontsource/roboto/500.css|roboto/500.css"
  "flag-icons/css/flag-icons.min.css|flag-icons/css/flag-icons.min.css"
  "datatables.net/js/dataTables.min.js|datatables/js/dataTables.min.js"
  "datatables.net-bs5/js/dataTables.bootstrap5.min.js|datatables/js/dataTables.bootstrap5.min.js"
  "datatables.net-bs5/css/dataTables.bootstrap5.min.css|datatables/css/dataTables.bootstrap5.min.css"
  "chart.js/dist/chart.umd.min.js|chart.js/chart.umd.min.js")
set(QV_VENDOR_DIRS
  "@fontsource/roboto/files|roboto/files"
  "flag-icons/flags|flag-icons/flags")

# The crystals folder is staged afresh: the wallet finds crystals by listing it, so one
# deleted from the sources must not live on in the build.
set(_stage_commands COMMAND ${CMAKE_COMMAND} -E rm -rf "${QV_BIN_DIR}/crystals")
foreach(dir themes crystals)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}")
    list(APPEND _stage_commands COMMAND ${CMAKE_COMMAND} -E copy_directory
      "${PROJECT_SOURCE_DIR}/${dir}" "${QV_BIN_DIR}/${dir}")
  endif()
endforeach()
list(APPEND _stage_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
  "${PROJECT_SOURCE_DIR}/news.json" "${QV_BIN_DIR}/news.json")

set(_modules "${PROJECT_SOURCE_DIR}/node_modules")
set(_vendor "${QV_BIN_DIR}/themes/material/static/vendor")
if(EXISTS "${_modules}")
  foreach(entry IN LISTS QV_VENDOR_FILES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    list(APPEND _stage_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_modules}/${from}" "${_vendor}/${to}")
  endforeach()
  foreach(entry IN LISTS QV_VENDOR_DIRS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    list(APPEND _stage_commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${_modules}/${from}" "${_vendor}/${to}")
  endforeach()
else()
  message(WARNING "node_modules is missing: run scripts/setup to install the theme's front-end files")
endif()

# Runs at every build: copying is cheap and keeps the staged files in step with the sources.
add_custom_target(qv_stage ALL ${_stage_commands} COMMENT "Staging themes, crystals and news")

install(DIRECTORY "${QV_BIN_DIR}/themes" DESTINATION "${CMAKE_INSTALL_BINDIR}" OPTIONAL)
install(DIRECTORY "${QV_BIN_DIR}/crystals" DESTINATION "${CMAKE_INSTALL_BINDIR}" OPTIONAL)
install(FILES "${QV_BIN_DIR}/news.json" DESTINATION "${CMAKE_INSTALL_BINDIR}" OPTIONAL)

# qv_program(TARGET): a program that finds its data beside it.
function(qv_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QV_BIN_DIR}")
  add_dependencies(${target} qv_stage)
  if(TARGET qv_catalogues)
    add_dependencies(${target} qv_catalogues)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endfunction()
