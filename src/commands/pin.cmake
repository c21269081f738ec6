# The vault PIN and the system integrations: sources of velmora_commands, and their tests.

set(VELMORA_PIN_PEPPER ":Marlin-Beacon-Drift-Hold:" CACHE STRING
    "Pepper mixed into every vault PIN hash; a stored PIN verifies only under the pepper it was set with")

target_sources(velmora_commands PRIVATE
  pin.cpp
  pin_commands.cpp
  unicode_text.cpp
  integrations.cpp
  windows_integrations.cpp
)
set_property(SOURCE pin.cpp APPEND PROPERTY COMPILE_DEFINITIONS "VELMORA_PIN_PEPPER=\"${VELMORA_PIN_PEPPER}\"")

if(WIN32)
  target_sources(velmora_commands PRIVATE windows_integrations_win.cpp)
  target_link_libraries(velmora_commands PRIVATE bcrypt advapi32)
else()
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_sources(velmora_commands PRIVATE linux_integrations.cpp)
  target_link_libraries(velmora_commands PRIVATE PkgConfig::GIO)
endif()
target_link_libraries(velmora_commands PRIVATE OpenSSL::Crypto)

add_executable(velmora_pin_tests
  tests/pin_test.cpp
  tests/integrations_test.cpp
  tests/windows_integrations_test.cpp
  tests/pin_commands_test.cpp
)
target_link_libraries(velmora_pin_tests PRIVATE velmora_commands GTest::gtest_main)
if(NOT WIN32)
  target_sources(velmora_pin_tests PRIVATE tests/linux_notification_test.cpp)
  target_link_libraries(velmora_pin_tests PRIVATE PkgConfig::GIO)
endif()
gtest_discover_tests(velmora_pin_tests DISCOVERY_MODE PRE_TEST)
