# cpack -G DEB, from the build tree.
set(CPACK_PACKAGE_NAME viredevedaza)
set(CPACK_PACKAGE_VENDOR "The viredevedaza developers")
set(CPACK_PACKAGE_CONTACT "The viredevedaza developers <viredevedaza@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write and check checksum files (CRC-32, size, sample check)")
set(CPACK_PACKAGE_DESCRIPTION "viredevedaza writes, for every file named on its command line, a line with
the file's CRC-32, its size, its name and a cheap four-byte sample check,
then a line with the run's totals. Run inside a directory as
'viredevedaza * > checksum.zura', it records every file there, leaving out
its own checksum file, backup and .pat files and directories.
viredevedaza-check reads such files back and reports, file by file, what
is intact, changed, missing or new, in full or by size and sample only.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps and dpkg --print-architecture know only this machine: a
  # cross build names the target's architecture and the dependencies by hand
  # (what dpkg-shlibdeps finds for a native build from the same source; the
  # symbol versions the programs need are the same, glibc 2.34 and gcc 12's
  # libstdc++ at most).
  set(deb_arch_aarch64 arm64)
  set(deb_arch_s390x s390x)
  set(deb_arch_armv7l armhf)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch_${CMAKE_SYSTEM_PROCESSOR}})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
