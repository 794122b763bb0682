# Builds the Debian package of the build folder BUILD with cpack into WORK, shows its contents and
# control fields with dpkg-deb, and runs lintian over it: the files a service needs are there, and
# lintian reports no errors.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

execute_process(COMMAND cpack -G DEB -B "${WORK}" --config "${BUILD}/CPackConfig.cmake"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}${err}")
endif()
file(GLOB debs "${WORK}/serverhub_*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${WORK}, found: ${debs}\n${out}")
endif()

execute_process(COMMAND dpkg-deb -c ${debs} OUTPUT_VARIABLE contents RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
message(STATUS "dpkg-deb -c:\n${contents}")
foreach(path ./usr/bin/serverhub ./usr/bin/serverhub-default-config ./usr/bin/serverhub-agent
    ./lib/systemd/system/serverhub.service ./etc/serverhub/serverhub.conf
    ./usr/share/doc/serverhub/copyright ./usr/share/doc/serverhub/changelog.gz)
  string(FIND "${contents}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}")
  endif()
endforeach()

execute_process(COMMAND dpkg-deb -I ${debs} OUTPUT_VARIABLE info RESULT_VARIABLE status)
message(STATUS "dpkg-deb -I:\n${info}")
foreach(field "Package: serverhub" "Version: 0.7.0" "Architecture: " "Depends: " "adduser" "openssl"
    "postinst" "prerm" "postrm" "conffiles")
  string(FIND "${info}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "dpkg-deb -I lacks '${field}'")
  endif()
endforeach()

# The packaged configuration is the hub's own, complete: it loads.
execute_process(COMMAND dpkg-deb -x ${debs} "${WORK}/root" RESULT_VARIABLE status)
execute_process(COMMAND "${BUILD}/tools/serverhub-default-config" --check "${WORK}/root/etc/serverhub/serverhub.conf"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the packaged configuration does not load: ${out}${err}")
endif()

execute_process(COMMAND lintian --tag-display-limit 0 ${debs} OUTPUT_VARIABLE lint ERROR_VARIABLE lintErrors
                RESULT_VARIABLE status)
message(STATUS "lintian:\n${lint}${lintErrors}")
string(REGEX MATCH "(^|\n)E: [^\n]*" error "${lint}")
if(error)
  message(FATAL_ERROR "lintian reports errors:\n${lint}")
endif()
file(REMOVE_RECURSE "${WORK}")
