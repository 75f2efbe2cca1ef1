# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers:
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCMAKE_BUILD_TYPE=Release && cmake --build build-win
#
# The posix thread model is needed: the default win32 model has no std::thread or std::mutex.
# Everything is linked statically, so kelvra.exe needs nothing but Windows' own DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVRA_MINGW_PREFIX}-windres)

# -static also pulls in winpthread statically; the two others keep libgcc and libstdc++ out of
# DLLs even where a library asks for the shared variants.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The header-only dependencies (Boost, nlohmann/json) come from Debian's packages, seen
# through a staging folder that holds only them: never all of /usr/include, whose C library
# headers are glibc's, not Windows'. The staging folder is the only place find_package and
# find_path look for the target's files; programs still come from the build machine.
get_property(KELVRA_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
set(KELVRA_STAGING_DIR ${CMAKE_BINARY_DIR}/staging)
if(NOT KELVRA_IN_TRY_COMPILE)
  file(MAKE_DIRECTORY ${KELVRA_STAGING_DIR}/include ${KELVRA_STAGING_DIR}/share/cmake)
  foreach(header_folder boost nlohmann)
    if(NOT EXISTS ${KELVRA_STAGING_DIR}/include/${header_folder})
      file(CREATE_LINK /usr/include/${header_folder} ${KELVRA_STAGING_DIR}/include/${header_folder}
           SYMBOLIC)
    endif()
  endforeach()
  # nlohmann/json's package files locate the headers relative to themselves, so a copy in the
  # staging folder points at the staged headers.
  file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${KELVRA_STAGING_DIR}/share/cmake)
endif()

set(CMAKE_FIND_ROOT_PATH ${KELVRA_STAGING_DIR})
set(CMAKE_PREFIX_PATH ${KELVRA_STAGING_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Boost's own package files name the build machine's libraries; the header search is enough.
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR ${KELVRA_STAGING_DIR}/include)
