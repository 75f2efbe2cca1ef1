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
