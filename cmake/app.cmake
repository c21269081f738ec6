# The program `velmora`: the packaged page (asset table generated from dist/ at build time),
# the embedded icons, start-up, and the GTK shell.

set(VELMORA_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "The built page that is packed into the program")
if(NOT EXISTS ${VELMORA_DIST_DIR}/index.html)
  message(FATAL_ERROR "The built page is missing (${VELMORA_DIST_DIR}/index.html). Build it first: "
                      "`npm run build:web` (scripts/setup.sh does this).")
endif()

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(velmora_asset_gen src/shell/tools/asset_gen.cpp)
target_link_libraries(velmora_asset_gen PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

file(GLOB_RECURSE VELMORA_DIST_FILES CONFIGURE_DEPENDS ${VELMORA_DIST_DIR}/*)
set(VELMORA_GENERATED ${CMAKE_BINARY_DIR}/generated/packaged_assets.cpp)
add_custom_command(
  OUTPUT ${VELMORA_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND velmora_asset_gen ${VELMORA_GENERATED} ${VELMORA_DIST_DIR}
          --embed icon_32_png ${CMAKE_SOURCE_DIR}/icons/32x32.png
          --embed icon_128_png ${CMAKE_SOURCE_DIR}/icons/128x128.png
  DEPENDS velmora_asset_gen ${VELMORA_DIST_FILES} ${CMAKE_SOURCE_DIR}/icons/32x32.png
          ${CMAKE_SOURCE_DIR}/icons/128x128.png
  COMMENT "Packing the built page into the asset table"
  VERBATIM)

add_library(velmora_app STATIC
  ${VELMORA_GENERATED}
  src/app/app_context.cpp
  src/app/window_lock.cpp
  src/app/startup.cpp
  src/app/single_instance.cpp
)
target_include_directories(velmora_app PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmora_app PUBLIC velmora_shell velmora_commands velmora_voice PRIVATE PkgConfig::GDKPIXBUF)

add_executable(velmora src/main.cpp src/app/program_steps.cpp)
target_link_libraries(velmora PRIVATE velmora_app velmora_shell_gtk)
if(TARGET velmora_web_extension)
  add_dependencies(velmora velmora_web_extension)
endif()

# The Windows program carries its icon group, version block and manifest as resources.
if(WIN32)
  enable_language(RC)
  target_sources(velmora PRIVATE src/app/windows/velmora.rc)
  set_source_files_properties(src/app/windows/velmora.rc PROPERTIES
    INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR};${CMAKE_SOURCE_DIR}/src/app/windows"
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/icons/icon.ico;${CMAKE_SOURCE_DIR}/src/app/windows/velmora.manifest")
  # The manifest comes from the resource script; the MSVC linker would otherwise add one of its own
  # under the same id.
  if(MSVC)
    target_link_options(velmora PRIVATE /MANIFEST:NO)
  endif()
endif()

add_executable(velmora_app_tests
  src/app/tests/window_lock_test.cpp
  src/app/tests/startup_test.cpp
  src/app/tests/single_instance_test.cpp
  src/app/tests/packaged_page_test.cpp
  src/app/tests/windows_resources_test.cpp
)
target_compile_definitions(velmora_app_tests PRIVATE VELMORA_DIST_DIR="${VELMORA_DIST_DIR}"
                                                     VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(velmora_app_tests PRIVATE velmora_app OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(velmora_app_tests DISCOVERY_MODE PRE_TEST)
