# Read by cpack before each generator (CPACK_PROJECT_CONFIG_FILE): a Debian
# package needs dpkg-shlibdeps (dpkg-dev) for its Depends and file(1) to tell
# programs and libraries apart; without the first, CPack would build a package
# that names no library at all.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file dpkg-deb)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(FATAL_ERROR "cpack -G DEB needs ${tool} (the packages dpkg-dev and file): "
        "bash scripts/install-deps.sh package")
    endif()
  endforeach()
endif()
