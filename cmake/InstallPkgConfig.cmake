# Runs at install time (cmake --install), when the prefix is known: writes
# pantucore.pc and makes the installed library load without any environment
# variable. Into a directory the dynamic loader searches (one ldconfig
# scans, such as /usr/local/lib) the loader's cache is refreshed; anywhere
# else the pkg-config file's Libs carry an rpath to the library's directory,
# so a program built with `pkg-config --libs pantucore` finds it.
# Set by the caller: PANTU_PC_TEMPLATE, PANTU_PC_OUTPUT, PANTU_PC_TO_PREFIX,
# PANTU_LIBDIR, PANTU_INCLUDEDIR, PANTU_VERSION.

set(libdir "${CMAKE_INSTALL_PREFIX}/${PANTU_LIBDIR}")
if(IS_ABSOLUTE "${PANTU_LIBDIR}")
  set(libdir "${PANTU_LIBDIR}")
endif()
file(REAL_PATH "${libdir}" libdir_real)

# The directories the loader searches: ldconfig lists them ("DIR: (from ...)").
find_program(PANTU_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
set(loader_dirs /lib /usr/lib /lib64 /usr/lib64)
if(PANTU_LDCONFIG)
  execute_process(COMMAND ${PANTU_LDCONFIG} -v -N -X OUTPUT_VARIABLE scanned ERROR_QUIET)
  string(REPLACE "\n" ";" scanned_lines "${scanned}")
  foreach(line IN LISTS scanned_lines)
    if(line MATCHES "^(/[^:]*):")
      list(APPEND loader_dirs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
set(system_dir OFF)
foreach(dir IN LISTS loader_dirs)
  if(EXISTS "${dir}")
    file(REAL_PATH "${dir}" dir_real)
    if(dir_real STREQUAL libdir_real)
      set(system_dir ON)
    endif()
  endif()
endforeach()

if(system_dir)
  set(PANTU_PC_RPATH "")
else()
  set(PANTU_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
set(PANTU_PC_TO_PREFIX "${PANTU_PC_TO_PREFIX}")
set(CMAKE_INSTALL_LIBDIR "${PANTU_LIBDIR}")
set(CMAKE_INSTALL_INCLUDEDIR "${PANTU_INCLUDEDIR}")
set(PROJECT_VERSION "${PANTU_VERSION}")
configure_file("${PANTU_PC_TEMPLATE}" "${PANTU_PC_OUTPUT}" @ONLY)

# A package being staged (DESTDIR) refreshes the cache when it is installed
# for real; a direct install into a loader directory does it now.
if(system_dir AND "$ENV{DESTDIR}" STREQUAL "")
  if(PANTU_LDCONFIG AND EXISTS /etc/ld.so.cache)
    execute_process(COMMAND ${PANTU_LDCONFIG} RESULT_VARIABLE ldconfig_result ERROR_VARIABLE ldconfig_error)
    if(ldconfig_result EQUAL 0)
      message(STATUS "Loader cache refreshed (ldconfig): ${libdir} is searched by the dynamic loader")
    else()
      message(WARNING "${libdir} is searched by the dynamic loader, but ldconfig failed (${ldconfig_error}): run ldconfig as root")
    endif()
  endif()
elseif(NOT system_dir)
  message(STATUS "pkg-config Libs carry -Wl,-rpath,${libdir}: ${libdir} is not searched by the dynamic loader")
endif()
