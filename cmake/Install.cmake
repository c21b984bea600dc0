# What `cmake --install` puts under the prefix: libpantucore.so.X.Y.Z (with its
# SONAME and development links), the connection libraries the core loads at
# run time beside itself, the public header, a pkg-config file and a CMake
# package (find_package(pantucore) gives the target pantucore::pantucore).
include(CMakePackageConfigHelpers)

install(TARGETS pantucore EXPORT pantucoreTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/pantucore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The core opens these with dlopen from its own directory first, so they go
# into the same directory as libpantucore.so.
foreach(runtime_library varnconnect zbusshm)
  if(TARGET ${runtime_library})
    install(TARGETS ${runtime_library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# pkg-config: paths relative to the prefix the file is installed under, so a
# copied or relocated installation still describes itself.
# The way up from lib/pkgconfig (or lib/<multiarch>/pkgconfig) to the prefix.
file(RELATIVE_PATH PANTU_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
# Written at install time, when the prefix is known: whether Libs carry an
# rpath depends on whether the loader searches the library's directory.
install(CODE "
  set(PANTU_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/pantucore.pc.in\")
  set(PANTU_PC_OUTPUT \"${CMAKE_BINARY_DIR}/install/pantucore.pc\")
  set(PANTU_PC_TO_PREFIX \"${PANTU_PC_TO_PREFIX}\")
  set(PANTU_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PANTU_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PANTU_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallPkgConfig.cmake\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/pantucore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(PANTU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pantucore)
install(EXPORT pantucoreTargets NAMESPACE pantucore:: DESTINATION ${PANTU_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/pantucoreConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/pantucoreConfig.cmake
                              INSTALL_DESTINATION ${PANTU_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pantucoreConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pantucoreConfig.cmake ${CMAKE_BINARY_DIR}/pantucoreConfigVersion.cmake
        DESTINATION ${PANTU_CMAKE_DIR})
