# Installation, the CMake package and pkg-config file that consumers find, and the Debian packages.
#
# Components: Runtime (the shared libraries), Development (headers, unversioned library links,
# CMake package, pkg-config file) and Tools (vorna-sql, installed from tools/).
#
# Only the two shared libraries are exported. The object library with the internals and the
# target with our warning flags are linked PRIVATE to them and never appear in the export set.

include(CMakePackageConfigHelpers)

set(VORNA_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Vorna.Base.Database")

# The database library finds its sibling in its own folder wherever the two are installed, even
# when the program that loads it links only the database library (the linker's --as-needed drops
# the sibling from the program, and a program's RUNPATH does not reach its libraries' needs).
set_target_properties(Vorna.Base.Database PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS Vorna.Base.System Vorna.Base.Database
  EXPORT VornaBaseDatabaseTargets
  LIBRARY
    DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT Runtime
    NAMELINK_COMPONENT Development
  RUNTIME
    DESTINATION "${CMAKE_INSTALL_BINDIR}"
    COMPONENT Runtime)

# Database.hpp is the header-only C++ layer over Database.h.
install(FILES
    "${PROJECT_SOURCE_DIR}/src/Base/Database/include/Vorna/Base/Database.h"
    "${PROJECT_SOURCE_DIR}/src/Base/Database/include/Vorna/Base/Database.hpp"
    "${PROJECT_SOURCE_DIR}/src/Base/System/include/Vorna/Base/System.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Vorna/Base"
  COMPONENT Development)
# The headers of each capability beside the original API, which Database.h includes, and the
# C++ layer's headers (Sql/), which Database.hpp includes.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/Base/Database/include/Vorna/Base/Database/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Vorna/Base/Database"
  COMPONENT Development
  OPTIONAL
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT VornaBaseDatabaseTargets
  NAMESPACE Vorna::
  FILE Vorna.Base.DatabaseTargets.cmake
  DESTINATION "${VORNA_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/Vorna.Base.DatabaseConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/Vorna.Base.DatabaseConfig.cmake"
  INSTALL_DESTINATION "${VORNA_CMAKE_PACKAGE_DIR}")
# While the major version is 0 the minor version carries the ABI (the SONAME is 0.8): a caller
# asking for 0.8 must not get 0.9, which SameMajorVersion would allow.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/Vorna.Base.DatabaseConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/package/Vorna.Base.DatabaseConfig.cmake"
    "${PROJECT_BINARY_DIR}/package/Vorna.Base.DatabaseConfigVersion.cmake"
  DESTINATION "${VORNA_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)

# The pkg-config file is written when it is installed, so that its prefix is the one given to
# `cmake --install --prefix` (or CPack's /usr), not the one known at configure time.
foreach(_vorna_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_vorna_dir}}")
    set(_vorna_pc_${_vorna_dir} "${CMAKE_INSTALL_${_vorna_dir}}")
  else()
    set(_vorna_pc_${_vorna_dir} "\${prefix}/${CMAKE_INSTALL_${_vorna_dir}}")
  endif()
endforeach()
set(_vorna_pc_file "${PROJECT_BINARY_DIR}/package/vorna-base-database.pc")
install(CODE "
  set(VORNA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORNA_PC_LIBDIR [[${_vorna_pc_LIBDIR}]])
  set(VORNA_PC_INCLUDEDIR [[${_vorna_pc_INCLUDEDIR}]])
  set(VORNA_PC_VERSION [[${PROJECT_VERSION}]])
  set(VORNA_PC_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/vorna-base-database.pc.in]] [[${_vorna_pc_file}]] @ONLY)
  " COMPONENT Development)
install(FILES "${_vorna_pc_file}"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)

# Debian packages: `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr (so that
# GNUInstallDirs picks the multiarch library folder) writes one package per component.
set(CPACK_PACKAGE_NAME "vorna-base-database")
set(CPACK_PACKAGE_VENDOR "Vorna")
set(CPACK_PACKAGE_CONTACT "Vorna maintainers <maintainers@users.noreply.c-seed-d98b9380.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET vorna-sql)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
# CPack puts the project description in front of each as the summary line.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "\
Vorna.Base.Database connects to ODBC data sources through unixODBC, runs prepared and
direct statements and lends connectors from thread-safe pools. This package holds the
shared libraries Vorna.Base.Database and Vorna.Base.System.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "\
Development files: the headers, the CMake package Vorna.Base.Database (imported target
Vorna::Base.Database) and the pkg-config file vorna-base-database.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "\
vorna-sql runs one statement with text parameters and prints its rows as a table, or
runs it many times through a connector pool and reports throughput and latency.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps adds libc6, libstdc++6 and libodbc2 from the libraries' DT_NEEDED entries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME
  "libvorna-base-database${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libvorna-base-database-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
# The package config calls find_dependency(ODBC) and the pkg-config file requires odbc.pc.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "unixodbc-dev")
# dpkg-shlibdeps runs in each component's staging folder; vorna-sql's library is staged beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../Runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "vorna-sql")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "database")

include(CPack)
