# The Windows package folder, made with every build: kelvra.exe, Setup-FFmpeg.bat, and the
# tools folder that holds only its README until FFmpeg is copied in. Text files get Windows
# line ends; cmd.exe misreads some batch files without them.

set(KELVRA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(KELVRA_PACKAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR})
configure_file(${KELVRA_PACKAGE_SOURCES}/Setup-FFmpeg.bat ${CMAKE_BINARY_DIR}/packaging/Setup-FFmpeg.bat
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${KELVRA_PACKAGE_SOURCES}/tools-README.txt ${CMAKE_BINARY_DIR}/packaging/tools/README.txt
               @ONLY NEWLINE_STYLE CRLF)

add_custom_target(windows_package ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVRA_PACKAGE_DIR}/tools
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kelvra> ${KELVRA_PACKAGE_DIR}/kelvra.exe
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/packaging/Setup-FFmpeg.bat
          ${KELVRA_PACKAGE_DIR}/Setup-FFmpeg.bat
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/packaging/tools/README.txt
          ${KELVRA_PACKAGE_DIR}/tools/README.txt
  DEPENDS kelvra ${CMAKE_BINARY_DIR}/packaging/Setup-FFmpeg.bat ${CMAKE_BINARY_DIR}/packaging/tools/README.txt
  COMMENT "Package folder ${KELVRA_PACKAGE_DIR}"
  VERBATIM)

# kelvra.exe's resources: the icon (drawn at build time from scripts/make-icon.py, the picture
# of assets/icon.png at every size Windows asks for), the version details that Properties >
# Details shows, and the application manifest.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KELVRA_GENERATED_PACKAGING ${CMAKE_BINARY_DIR}/packaging)
set(KELVRA_ICON ${KELVRA_GENERATED_PACKAGING}/kelvra.ico)
set(KELVRA_MANIFEST ${KELVRA_GENERATED_PACKAGING}/kelvra.manifest)
add_custom_command(
  OUTPUT ${KELVRA_ICON}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/make-icon.py --ico ${KELVRA_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-icon.py
  COMMENT "Drawing kelvra.ico"
  VERBATIM)
# Windows versions have four numbers; project() may give two.
set(KELVRA_VERSION_PARTS)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    list(APPEND KELVRA_VERSION_PARTS 0)
  else()
    list(APPEND KELVRA_VERSION_PARTS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
string(JOIN "," KELVRA_VERSION_COMMAS ${KELVRA_VERSION_PARTS})
string(JOIN "." KELVRA_VERSION_DOTS ${KELVRA_VERSION_PARTS})
configure_file(${KELVRA_PACKAGE_SOURCES}/kelvra.manifest.in ${KELVRA_MANIFEST} @ONLY)
configure_file(${KELVRA_PACKAGE_SOURCES}/kelvra.rc.in ${KELVRA_GENERATED_PACKAGING}/kelvra.rc @ONLY)
target_sources(kelvra PRIVATE ${KELVRA_GENERATED_PACKAGING}/kelvra.rc)
# The resource compiler's dependency list holds only #included files, not the ones it embeds.
set_source_files_properties(${KELVRA_GENERATED_PACKAGING}/kelvra.rc PROPERTIES
                            OBJECT_DEPENDS "${KELVRA_ICON};${KELVRA_MANIFEST}")

# The release file: `cmake --build build-win --target release` writes
# Kelvra-<version>-windows-x64.zip, which unpacks to one folder Kelvra holding the package
# folder's files, the quick start BACA-SAYA.txt and THIRD-PARTY-NOTICES.txt. Its kelvra.exe is
# stripped: the symbols and the debug information of the static libraries are of no use to a
# user and name the build machine's folders.
set(KELVRA_RELEASE_ZIP ${CMAKE_BINARY_DIR}/Kelvra-${PROJECT_VERSION}-windows-x64.zip)
set(KELVRA_RELEASE_STAGE ${CMAKE_BINARY_DIR}/release)
set(KELVRA_NOTICES ${KELVRA_GENERATED_PACKAGING}/THIRD-PARTY-NOTICES.txt)
configure_file(${KELVRA_PACKAGE_SOURCES}/BACA-SAYA.txt ${KELVRA_GENERATED_PACKAGING}/BACA-SAYA.txt
               @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
  OUTPUT ${KELVRA_NOTICES}
  COMMAND ${Python3_EXECUTABLE} ${KELVRA_PACKAGE_SOURCES}/third_party_notices.py ${CMAKE_CXX_COMPILER}
          ${Boost_INCLUDE_DIRS} ${KELVRA_NOTICES}
  DEPENDS ${KELVRA_PACKAGE_SOURCES}/third_party_notices.py
  COMMENT "Third-party notices"
  VERBATIM)
add_custom_command(
  OUTPUT ${KELVRA_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KELVRA_RELEASE_STAGE} ${KELVRA_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVRA_RELEASE_STAGE}/Kelvra/tools
  COMMAND ${CMAKE_STRIP} --strip-all -o ${KELVRA_RELEASE_STAGE}/Kelvra/kelvra.exe $<TARGET_FILE:kelvra>
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/packaging/Setup-FFmpeg.bat
          ${KELVRA_GENERATED_PACKAGING}/BACA-SAYA.txt ${KELVRA_NOTICES} ${KELVRA_RELEASE_STAGE}/Kelvra
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/packaging/tools/README.txt
          ${KELVRA_RELEASE_STAGE}/Kelvra/tools/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${KELVRA_RELEASE_STAGE}
          ${CMAKE_COMMAND} -E tar cf ${KELVRA_RELEASE_ZIP} --format=zip Kelvra
  DEPENDS kelvra ${CMAKE_BINARY_DIR}/packaging/Setup-FFmpeg.bat ${CMAKE_BINARY_DIR}/packaging/tools/README.txt
          ${KELVRA_GENERATED_PACKAGING}/BACA-SAYA.txt ${KELVRA_NOTICES}
  COMMENT "Release file ${KELVRA_RELEASE_ZIP}"
  VERBATIM)
add_custom_target(release DEPENDS ${KELVRA_RELEASE_ZIP})
