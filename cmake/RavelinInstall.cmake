# Install rules: the library, its headers, the CMake package (Ravelin::ravelin
# through find_package) and ravelin.pc for pkg-config.  Each file belongs to
# one component, which the Debian packages follow (RavelinPackaging.cmake):
# "runtime" the shared library, "development" what a build against it
# takes, "command" the ravelin command (tools/CMakeLists.txt).
include(CMakePackageConfigHelpers)

set(RAVELIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ravelin)

install(TARGETS ravelin EXPORT RavelinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/ravelin/ravelin.h
    ${PROJECT_SOURCE_DIR}/include/ravelin/ravelin.hpp
    ${PROJECT_SOURCE_DIR}/include/ravelin/ravelin_c.h
    ${PROJECT_BINARY_DIR}/generated/ravelin/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ravelin COMPONENT development)
install(EXPORT RavelinTargets NAMESPACE Ravelin::
  DESTINATION ${RAVELIN_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RavelinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/RavelinConfig.cmake
  INSTALL_DESTINATION ${RAVELIN_CMAKE_DIR})
# Any 0.x release accepts a request for 0.y with y <= x; the pointer size is
# checked too, so a 32-bit consumer never picks up a 64-bit install.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/RavelinConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/RavelinConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/RavelinConfigVersion.cmake
  DESTINATION ${RAVELIN_CMAKE_DIR} COMPONENT development)

# ravelin.pc.  Its prefix is the one the files are really installed under,
# which `cmake --install --prefix` may change after configuration: the file is
# configured here with everything but the prefix, and finished at install
# time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(RAVELIN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(RAVELIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RAVELIN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(RAVELIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(RAVELIN_LIBRARY_TYPE STREQUAL "SHARED")
  set(RAVELIN_PC_LIBS "-L\${libdir} -lravelin")
  set(RAVELIN_PC_LIBS_PRIVATE "-pthread")
  set(RAVELIN_PC_CFLAGS "-I\${includedir}")
else()
  # Only the archive is installed, so every link needs its dependencies,
  # the C++ runtime included for a program linked by the C compiler.
  set(RAVELIN_PC_LIBS "-L\${libdir} -lravelin -pthread -lstdc++")
  set(RAVELIN_PC_LIBS_PRIVATE "")
  set(RAVELIN_PC_CFLAGS "-I\${includedir} -DRAVELIN_STATIC_DEFINE")
endif()
set(RAVELIN_PC_PREFIX "@RAVELIN_PC_PREFIX@")  # left for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/ravelin.pc.in
  ${PROJECT_BINARY_DIR}/pkgconfig/ravelin.pc.in @ONLY)
install(CODE "
  set(RAVELIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/ravelin.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pkgconfig/ravelin.pc\" @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/ravelin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
