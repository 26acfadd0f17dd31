# The Debian package: cmake --build build --target package gives
# qzdownsys_<version>_<arch>.deb, its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qzdownsys")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "QZDownSys")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes a new system program into QZ-series PLCs over a serial line")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "QZDownSys writes a new system program (the controller's own firmware)\n"
       "into QZ-series programmable logic controllers over a serial line: the\n"
       "desktop program qzdownsys, the command-line tool qzdown, the simulated\n"
       "controller qzsim and qzjob, which makes the production jobs a station\n"
       "runs.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "qzdownsys")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# QZ_PACKAGE_CONTACT: dist/CMakeLists.txt, which writes it into the changelog too.
set(CPACK_PACKAGE_CONTACT "${QZ_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own texts in the Chinese interface.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
# The release engineer signs production jobs with minisign.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "minisign")
set(CPACK_STRIP_FILES ON)
include(CPack)
