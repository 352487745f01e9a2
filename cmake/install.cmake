# What `cmake --install` puts under its prefix, and the Debian package `cpack -G DEB` makes of
# it. The program finds everything it ships with relative to itself (bin/../share/quorix), so
# an installed copy needs nothing from the build or the checkout.
include(GNUInstallDirs)

# The launcher in bin; the application it becomes in libexec, at the same depth, so that both
# find ../share/quorix; the desktop's windows in lib/quorix beside the other private libraries.
install(TARGETS quorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorix_program RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
install(TARGETS quorix_desktop LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quorix)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/plugins/system/sounds/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorix/sounds)
install(DIRECTORY ${QUORIX_RUNTIME_RELEASE_DIR}/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorix/pelion-release)
install(FILES ${PROJECT_SOURCE_DIR}/main/quorix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The native libraries opened at run time (the on-device model and recogniser) go with the
# program when this build has them; the program looks for them in lib/quorix first.
set(_private_library_dirs "")
foreach(_native llama sherpa-onnx)
  if(IS_DIRECTORY "${QUORIX_DEPS_DIR}/${_native}/lib")
    install(DIRECTORY "${QUORIX_DEPS_DIR}/${_native}/lib/" DESTINATION ${CMAKE_INSTALL_LIBDIR}/quorix/${_native}/lib)
    list(APPEND _private_library_dirs "${CMAKE_INSTALL_LIBDIR}/quorix/${_native}/lib")
  endif()
endforeach()

set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "Quorix")
set(CPACK_PACKAGE_CONTACT "Quorix developers <dev@quorix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice input for every text field")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the program links come from dpkg-shlibdeps; what it runs or reads at run time
# is named here (the text recogniser's library is opened at its first use).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_private_library_dirs})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-yaml, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libtesseract5, tesseract-ocr-eng, tesseract-ocr-chi-sim, sound-theme-freedesktop, zenity, at-spi2-core")
include(CPack)
