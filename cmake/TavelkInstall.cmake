# What cmake --install gives other projects, and the packages cpack makes.
# Included by the top level once every folder has its targets and its
# install rules.
#
# Components:
#   devel       the layers' static libraries and headers, the CMake package
#               (find_package(Tavelk)) and the pkg-config files
#   program     the program (and on Linux its desktop entry and icons)
#   tavelk-get  tavelk-get and its manual page
#   docs        the README and the documents it links to (on Windows, the
#               README for Windows users)
include(CMakePackageConfigHelpers)

set(TAVELK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavelk)

# --- The CMake package: Tavelk::platform, Tavelk::http, Tavelk::selfimage,
# and the loops Tavelk::loop_qt and Tavelk::loop_own (on Windows loop_own only).
install(EXPORT TavelkTargets NAMESPACE Tavelk:: FILE TavelkTargets.cmake DESTINATION ${TAVELK_CMAKE_DIR}
        COMPONENT devel)
install(FILES ${PROJECT_BINARY_DIR}/generated/TavelkVersion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavelk
        COMPONENT devel)
# What the libraries need from the system, found again by the user's project.
if(WIN32)
  set(TAVELK_FIND_DEPENDENCIES "find_dependency(Threads)")
else()
  # Qt Core only for Tavelk::loop_qt: a program on our own loop needs no Qt.
  set(TAVELK_FIND_DEPENDENCIES "find_dependency(Threads)\nfind_dependency(OpenSSL 3.0)\nfind_package(Qt6 QUIET COMPONENTS Core)")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavelkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TavelkConfig.cmake INSTALL_DESTINATION ${TAVELK_CMAKE_DIR})
# 1.x serves whoever asks for 1.0 or later; 2.0 would not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavelkConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavelkConfig.cmake ${PROJECT_BINARY_DIR}/TavelkConfigVersion.cmake
        DESTINATION ${TAVELK_CMAKE_DIR} COMPONENT devel)

# --- pkg-config: static libraries, so Libs names everything a link needs,
# in link order (the layers first, then what they stand on). On Linux the
# loop is the program's choice: tavelk-qt.pc gives Qt's loop (tavelk.pc too,
# as before), tavelk-own.pc ours, which needs no Qt. A loop's archive is
# linked whole: it and tavelk_platform call into each other.
# The prefix is found from the file's own place, so that the installed tree
# may be moved.
file(RELATIVE_PATH TAVELK_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TAVELK_PC_UP "${TAVELK_PC_UP}")
if(WIN32)
  set(TAVELK_PC_REQUIRES "")
  set(TAVELK_PC_LIBS "-lws2_32 -lsecur32 -lcrypt32 -lshell32 -pthread")
  set(TAVELK_PC_CFLAGS " -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601")
  set(TAVELK_PC_NAME_SUFFIX "")
  set(TAVELK_PC_LOOP_TEXT "the thread's message queue")
  set(TAVELK_PC_LOOP_LIBS "")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavelk.pc.in ${PROJECT_BINARY_DIR}/tavelk.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tavelk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
else()
  set(TAVELK_PC_CFLAGS "")
  foreach(loop qt own)
    if(loop STREQUAL qt)
      set(TAVELK_PC_REQUIRES "Requires.private: Qt6Core openssl >= 3.0")
      set(TAVELK_PC_LIBS "-lQt6Core -lssl -lcrypto -pthread")
      set(TAVELK_PC_LOOP_TEXT "Qt's loop")
    else()
      set(TAVELK_PC_REQUIRES "Requires.private: openssl >= 3.0")
      set(TAVELK_PC_LIBS "-lssl -lcrypto -pthread")
      set(TAVELK_PC_LOOP_TEXT "a loop of its own on the epoll set")
    endif()
    set(TAVELK_PC_NAME_SUFFIX " (${loop})")
    set(TAVELK_PC_LOOP_LIBS "-Wl,--whole-archive -ltavelk_loop_${loop} -Wl,--no-whole-archive ")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/tavelk.pc.in ${PROJECT_BINARY_DIR}/tavelk-${loop}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/tavelk-${loop}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
  endforeach()
  # tavelk.pc, as it was before the loop became a choice: Qt's.
  install(FILES ${PROJECT_BINARY_DIR}/tavelk-qt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig RENAME tavelk.pc
          COMPONENT devel)
endif()

# --- The Windows program: one file, beside tavelk-get.exe (on Linux app/
# installs the program with its desktop entry and icons).
get_cmake_property(TAVELK_ALL_COMPONENTS COMPONENTS)
if(WIN32 AND NOT "program" IN_LIST TAVELK_ALL_COMPONENTS)
  install(TARGETS tavelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()

# --- The README beside the programs.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/README-windows.txt DESTINATION . RENAME README.txt COMPONENT docs)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavelk COMPONENT docs)
  # The documents the README links to, with their pictures, so that its
  # links lead somewhere in the package too.
  file(GLOB TAVELK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${TAVELK_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavelk/docs COMPONENT docs)
endif()

# --- Packages (cpack, from the build folder). Each holds the components a
# user of it wants; the library is for cmake --install only.
set(CPACK_PACKAGE_NAME tavelk)
set(CPACK_PACKAGE_VENDOR "The Tavelk developers")
set(CPACK_PACKAGE_CONTACT "Tavelk developers <maintainers@users.noreply.c-seed-fcebd08d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A desktop program that keeps what it fetches in its own file")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavelk-${PROJECT_VERSION}-windows-x86_64)
  set(TAVELK_PACKAGE_COMPONENTS program tavelk-get docs)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME tavelk-${PROJECT_VERSION}-linux-x86_64)
  set(CPACK_PACKAGE_DESCRIPTION
      "Tavelk fetches a document over HTTP/1.0 and stores it inside its own executable file. Built on Debian 12, it needs Qt 6 (Core, Widgets) and OpenSSL 3 from the system (Debian: apt-get install libqt6widgets6 libssl3).")
  set(TAVELK_PACKAGE_COMPONENTS program tavelk-get docs)
  # The Debian package: tavelk-get and its manual page only (the program
  # writes into its own file and so cannot live in /usr/bin).
  set(CPACK_DEBIAN_PACKAGE_NAME tavelk-get)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(TAVELK_DEB_SUMMARY "command-line HTTP/1.0 fetch tool")
  set(TAVELK_DEB_DESCRIPTION
      "tavelk-get fetches one URL over HTTP/1.0 or HTTPS, through a proxy if\nasked, and writes the document to standard output or a file. It is\nbuilt on the HTTP client component of the Tavelk program.")
endif()
# Only the components that exist in this build (the program's rules may be
# missing from a build of one layer).
get_cmake_property(TAVELK_ALL_COMPONENTS COMPONENTS)
set(TAVELK_CPACK_PROJECTS "")
foreach(component IN LISTS TAVELK_PACKAGE_COMPONENTS)
  if(component IN_LIST TAVELK_ALL_COMPONENTS)
    list(APPEND TAVELK_CPACK_PROJECTS ${PROJECT_BINARY_DIR} Tavelk ${component} /)
  endif()
endforeach()
set(CPACK_INSTALL_CMAKE_PROJECTS ${TAVELK_CPACK_PROJECTS})
if(NOT WIN32)
  set(TAVELK_DEB_PROJECTS ${PROJECT_BINARY_DIR} Tavelk tavelk-get /)
endif()
# The change log's date: the build's, or SOURCE_DATE_EPOCH's for a
# reproducible package.
string(TIMESTAMP TAVELK_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/TavelkDebianFiles.cmake.in ${PROJECT_BINARY_DIR}/TavelkDebianFiles.cmake @ONLY)
# Read by cpack for each generator: the Debian package takes tavelk-get alone.
configure_file(${PROJECT_SOURCE_DIR}/cmake/TavelkCPackOptions.cmake.in ${PROJECT_BINARY_DIR}/TavelkCPackOptions.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/TavelkCPackOptions.cmake)
include(CPack)
