# The Windows-only sources are built by no Linux target, so a test compiles them with the
# MinGW-w64 cross compiler: syntax and types against the Windows headers that MinGW ships,
# with the warnings of every other build, any warning failing the test. The resource script
# goes through MinGW's resource compiler.

find_program(VELMORA_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(VELMORA_MINGW_WINDRES NAMES x86_64-w64-mingw32-windres)

set(_windows_cpp_sources
  src/commands/windows_integrations_win.cpp
  src/commands/pin.cpp
)

if(NOT VELMORA_MINGW_CXX OR NOT VELMORA_MINGW_WINDRES)
  message(WARNING "MinGW-w64 cross compiler not found: the Windows sources check fails (see scripts/apt-packages.txt)")
  add_test(NAME windows_sources_compile COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# The cross compiler must not see the Linux system headers, only the two header-only parts
# the sources need: nlohmann/json and OpenSSL's declarations (its configuration header lives
# in the architecture folder).
set(_windows_headers ${CMAKE_BINARY_DIR}/windows-headers)
get_target_property(_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_path(_json_dir nlohmann/json.hpp HINTS ${_json_dirs})
find_path(_openssl_conf_dir openssl/configuration.h)
file(MAKE_DIRECTORY ${_windows_headers}/lib ${_windows_headers}/arch)
file(CREATE_LINK ${_json_dir}/nlohmann ${_windows_headers}/lib/nlohmann SYMBOLIC)
file(CREATE_LINK ${OPENSSL_INCLUDE_DIR}/openssl ${_windows_headers}/lib/openssl SYMBOLIC)
file(CREATE_LINK ${_openssl_conf_dir}/openssl ${_windows_headers}/arch/openssl SYMBOLIC)

foreach(_src IN LISTS _windows_cpp_sources)
  get_filename_component(_name ${_src} NAME_WE)
  add_test(NAME windows_sources_compile_${_name}
    COMMAND ${VELMORA_MINGW_CXX} -std=c++20 ${VELMORA_WARNINGS} -Werror -fsyntax-only
            -DVELMORA_PIN_PEPPER="${VELMORA_PIN_PEPPER}"
            -I${CMAKE_SOURCE_DIR}/src -isystem ${_windows_headers}/lib -isystem ${_windows_headers}/arch
            ${CMAKE_SOURCE_DIR}/${_src})
endforeach()

add_test(NAME windows_sources_compile_resources
  COMMAND ${VELMORA_MINGW_WINDRES} -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/src/app/windows
          ${CMAKE_SOURCE_DIR}/src/app/windows/velmora.rc -O coff -o ${CMAKE_BINARY_DIR}/windows-headers/velmora.res)
