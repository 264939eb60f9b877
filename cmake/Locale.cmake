# Translation catalogues: every <folder>/<code>/LC_MESSAGES/messages.po is compiled with
# msgfmt into <output>/<code>/LC_MESSAGES/messages.mo, the layout the wallet loads at start.
# The .po files are the sources; scripts/extract-messages refreshes them.
include(GNUInstallDirs)
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)

# qv_compile_catalogues(TARGET SOURCE_DIR <folder> OUTPUT_DIR <folder> [ALL] [INSTALL])
# A target that compiles the catalogues of SOURCE_DIR; ALL builds it by default,
# INSTALL installs the results into "locale" beside the installed programs, where the
# wallet looks for them.
function(qv_compile_catalogues target)
  cmake_parse_arguments(ARG "ALL;INSTALL" "SOURCE_DIR;OUTPUT_DIR" "" ${ARGN})
  file(GLOB po_files CONFIGURE_DEPENDS "${ARG_SOURCE_DIR}/*/LC_MESSAGES/messages.po")
  set(mo_files)
  foreach(po IN LISTS po_files)
    cmake_path(GET po PARENT_PATH lc_dir)
    cmake_path(GET lc_dir PARENT_PATH code_dir)
    cmake_path(GET code_dir FILENAME code)
    set(mo "${ARG_OUTPUT_DIR}/${code}/LC_MESSAGES/messages.mo")
    # --check refuses a catalogue with a broken header or mismatched format strings
    add_custom_command(
      OUTPUT "${mo}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_OUTPUT_DIR}/${code}/LC_MESSAGES"
      COMMAND ${MSGFMT_EXECUTABLE} --check -o "${mo}" "${po}"
      DEPENDS "${po}"
      COMMENT "Compiling the ${code} catalogue"
      VERBATIM)
    list(APPEND mo_files "${mo}")
    if(ARG_INSTALL)
      install(FILES "${mo}" DESTINATION "${CMAKE_INSTALL_BINDIR}/locale/${code}/LC_MESSAGES")
    endif()
  endforeach()
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${mo_files})
  else()
    add_custom_target(${target} DEPENDS ${mo_files})
  endif()
endfunction()

qv_compile_catalogues(qv_catalogues ALL INSTALL
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/locale"
  OUTPUT_DIR "${QV_BIN_DIR}/locale")
