# Debian packages through CPack, one per install component:
#   libravelin<major>  the shared library (runtime)
#   libravelin-dev     headers, the CMake package, ravelin.pc (development)
#   ravelin            the command, its man page and completion (command)
#
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
#         -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#   apt-get install ./build-deb/*.deb
#
# With the prefix /usr at configure time the library goes to Debian's
# multiarch folder (/usr/lib/<triplet>).  The packages' dependencies on
# other Debian packages come from dpkg-shlibdeps; among themselves they
# depend on the library of the very same version.  Included from the top
# CMakeLists.txt after the command's rules.
set(RAVELIN_PACKAGE_MAINTAINER "Ravelin maintainers" CACHE STRING
  "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME ravelin)
set(CPACK_PACKAGE_VENDOR Ravelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RAVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install step runs with the package's prefix and a staging DESTDIR, so
# that ravelin.pc names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET ravelin_cli)
  list(APPEND CPACK_COMPONENTS_ALL command)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the command's libravelin in the build tree; the
# dependency on it is the declared one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(lib_package libravelin${PROJECT_VERSION_MAJOR})
set(same_library "${lib_package} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lib_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file and ldconfig at installation: programs packaged against
# the library depend on this release or a later one of the same SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The summary line of every package is the project's description.
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "The shared library of Ravelin.  Any thread of any process of a user "
  "opens a named trace channel, a ring in named shared memory, writes "
  "records into it, drains it or clears it; one listener per channel hands "
  "what the writers stored to a callback, and printf-style debug functions "
  "write into the channel DebugOutput.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libravelin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${same_library}")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "The development files of Ravelin: the headers of the class API, the "
  "C++17 face and the C API, the CMake package (find_package(Ravelin)) and "
  "ravelin.pc for pkg-config.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME ravelin)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "${same_library}")
string(CONCAT CPACK_DEBIAN_COMMAND_DESCRIPTION
  "The ravelin command views, sends to, runs commands into, dumps, clears and "
  "lists the user's Ravelin trace channels, forwards them to the system log "
  "and keeps what they carry in an SQLite store (ravelin capture, with its "
  "systemd user unit); ravelin ui is an interactive viewer in the terminal.")

include(CPack)
