# macOS only: the launcher window's AppKit code and the packaged application.
#
# qv_macos_bundle(TARGET NAME <name> IDENTIFIER <id> SOURCES <files...> LIBS <targets...>)
# "<name>.app" in the bin folder: the program as the bundle's executable and the staged data
# files (themes with their vendor files, compiled catalogues, crystals, news.json) in
# Contents/Resources, where the program looks for them when it runs from a bundle.
# `cmake --install` copies the bundle with the libraries it needs and signs it ad hoc.
function(qv_macos_bundle target)
  cmake_parse_arguments(ARG "" "NAME;IDENTIFIER" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} MACOSX_BUNDLE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${QV_BIN_DIR}"
    MACOSX_BUNDLE_INFO_PLIST "${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in"
    MACOSX_BUNDLE_BUNDLE_NAME "${ARG_NAME}"
    MACOSX_BUNDLE_GUI_IDENTIFIER "${ARG_IDENTIFIER}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}")

  # Runs at every build, after the staging, like the staging itself.
  set(resources "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources")
  set(copy COMMAND ${CMAKE_COMMAND} -E make_directory "${resources}")
  foreach(dir themes crystals)
    if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}")
      list(APPEND copy COMMAND ${CMAKE_COMMAND} -E copy_directory "${QV_BIN_DIR}/${dir}" "${resources}/${dir}")
    endif()
  endforeach()
  if(TARGET qv_catalogues)
    list(APPEND copy COMMAND ${CMAKE_COMMAND} -E copy_directory "${QV_BIN_DIR}/locale" "${resources}/locale")
  endif()
  list(APPEND copy COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QV_BIN_DIR}/news.json" "${resources}/news.json")
  add_custom_target(${target}-resources ALL ${copy} COMMENT "Copying the data files into ${ARG_NAME}.app" VERBATIM)
  add_dependencies(${target}-resources ${target} qv_stage)
  if(TARGET qv_catalogues)
    add_dependencies(${target}-resources qv_catalogues)
  endif()

  install(TARGETS ${target} BUNDLE DESTINATION .)
  # Homebrew's libraries go into the bundle (made writable first: they are installed
  # read-only); changing them voids their signatures, so the bundle is signed again.
  install(CODE "
    include(BundleUtilities)
    set(BU_CHMOD_BUNDLE_ITEMS ON)
    set(app \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_NAME}.app\")
    fixup_bundle(\"\${app}\" \"\" \"\")
    execute_process(COMMAND codesign --force --deep --sign - \"\${app}\" COMMAND_ERROR_IS_FATAL ANY)
  ")
endfunction()

# qv_macos_launcher(TARGET...): the programs that may run as the packaged application get
# the launcher window (Objective-C++ with ARC) and the AppKit framework.
function(qv_macos_launcher)
  if(NOT TARGET qv_launcher_appkit)
    add_library(qv_launcher_appkit STATIC "${PROJECT_SOURCE_DIR}/src/app/macos/appkit_desktop.mm")
    target_compile_options(qv_launcher_appkit PRIVATE -fobjc-arc)
    target_link_libraries(qv_launcher_appkit PUBLIC qv_app "-framework AppKit" "-framework Foundation")
  endif()
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE qv_launcher_appkit)
  endforeach()
endfunction()
