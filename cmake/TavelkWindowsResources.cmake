# The Windows programs' resources: the project's icon, an application
# manifest and a version resource, compiled by windres (CMake's RC language,
# enabled by the top level) into each program.
#
#   tavelk_windows_resources(TARGET NAME DESCRIPTION)
#
# NAME is the program's name (InternalName, and the manifest's identity),
# DESCRIPTION what Explorer and the Task Manager show as its description
# (short: the Task Manager lists processes by it). The version is the
# project's.
include_guard(GLOBAL)

# The icon's drawing, shared with the Linux desktop: a scalable SVG, rendered
# into one .ico at the sizes Windows asks for (the small icon of the title
# bar at 100% to 150%, the task bar, Alt+Tab, Explorer's views up to 256).
set(TAVELK_ICON_SVG ${PROJECT_SOURCE_DIR}/data/tavelk.svg)
set(TAVELK_ICON_SIZES 16 24 32 48 64 256)
set(TAVELK_WINDOWS_ICON ${PROJECT_BINARY_DIR}/generated/tavelk.ico)

find_program(TAVELK_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(TAVELK_IMAGEMAGICK_CONVERT convert REQUIRED)

set(_tavelk_icon_pngs)
set(_tavelk_icon_commands)
foreach(size IN LISTS TAVELK_ICON_SIZES)
  set(png ${PROJECT_BINARY_DIR}/generated/icon/tavelk-${size}.png)
  list(APPEND _tavelk_icon_pngs ${png})
  list(APPEND _tavelk_icon_commands
       COMMAND ${TAVELK_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${TAVELK_ICON_SVG})
endforeach()
# Each size rendered from the drawing itself (not scaled down from the
# largest), so that the small ones keep their sharp edges; ImageMagick keeps
# them as they are, 32-bit with alpha, the 256 one compressed as PNG.
add_custom_command(OUTPUT ${TAVELK_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/icon
  ${_tavelk_icon_commands}
  COMMAND ${TAVELK_IMAGEMAGICK_CONVERT} ${_tavelk_icon_pngs} ${TAVELK_WINDOWS_ICON}
  DEPENDS ${TAVELK_ICON_SVG}
  COMMENT "Rendering the Windows icon from ${TAVELK_ICON_SVG}"
  VERBATIM)
add_custom_target(tavelk_windows_icon DEPENDS ${TAVELK_WINDOWS_ICON})

function(tavelk_windows_resources target name description)
  set(TAVELK_RES_NAME ${name})
  set(TAVELK_RES_FILE ${name}.exe)
  set(TAVELK_RES_DESCRIPTION ${description})
  set(TAVELK_RES_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  # The icon's rule is made once, where this file is first included.
  set(TAVELK_RES_ICON ${PROJECT_BINARY_DIR}/generated/tavelk.ico)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(TAVELK_RES_MANIFEST ${dir}/${name}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/app/win/res/program.manifest.in ${TAVELK_RES_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/win/res/program.rc.in ${dir}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${name}.rc)
  # windres does not tell which files a script pulls in.
  set_source_files_properties(${dir}/${name}.rc PROPERTIES
    OBJECT_DEPENDS "${TAVELK_RES_ICON};${TAVELK_RES_MANIFEST}")
  add_dependencies(${target} tavelk_windows_icon)
endfunction()
