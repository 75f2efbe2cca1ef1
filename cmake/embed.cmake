# Writes OUTPUT, a C++ file that holds each file of INPUTS as a byte array, and the table
# kelvra::assets::files that finds them by file name.
#
# A page's line "// @include NAME.js" is replaced by the file NAME.js of INCLUDES (code that
# several pages share, written once; each page is still served as one file).
#
# TARGET_SYSTEM is the system the program is built for (CMAKE_SYSTEM_NAME). The control page is
# written for Windows, where a capture device is a DirectShow name; for "Linux" its marked line
# picks the V4L2 wording instead. Every other file is embedded byte for byte.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
set(systemMark "CAPTURE_TEXTS[\"windows\"];  // build system mark")
set(linuxChoice "CAPTURE_TEXTS[\"linux\"];  // build system mark")
set(marked 0)
set(body "// Generated at build time from assets/. Do not edit.\n#include \"app/assets.h\"\n\nnamespace kelvra::assets {\nnamespace {\n")
set(table "")
set(index 0)
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  if(name MATCHES "\\.html$")
    file(READ ${input} text)
    foreach(include ${INCLUDES})
      get_filename_component(includeName ${include} NAME)
      file(READ ${include} code)
      string(REPLACE "// @include ${includeName}\n" "${code}" text "${text}")
    endforeach()
    if(text MATCHES "(^|\n)// @include ")
      message(FATAL_ERROR "embed.cmake: ${name} includes a file that is not among the includes")
    endif()
    if(TARGET_SYSTEM STREQUAL "Linux")
      string(FIND "${text}" "${systemMark}" at)
      if(at GREATER_EQUAL 0)
        string(REPLACE "${systemMark}" "${linuxChoice}" text "${text}")
        math(EXPR marked "${marked} + 1")
      endif()
    endif()
    string(HEX "${text}" hex)
  endif()
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char data${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(data${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
# A page edit that loses the mark would silently give Linux users the DirectShow wording.
if(TARGET_SYSTEM STREQUAL "Linux" AND NOT marked EQUAL 1)
  message(FATAL_ERROR "embed.cmake: expected the line '${systemMark}' once in the pages, found it in ${marked}")
endif()
string(APPEND body "}  // namespace\n\nconst std::vector<File>& files() {\n  static const std::vector<File> all = {\n${table}  };\n  return all;\n}\n\n}  // namespace kelvra::assets\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
