# Tests of the server's accounts, organisations, permanent rooms and sections.
# Each binary starts the real velmoriad-server on loopback inside a network
# namespace of its own.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

add_library(velmoriad_account_test_support STATIC account_test_support.cpp)
target_link_libraries(velmoriad_account_test_support PUBLIC
  velmoriad_common GTest::gtest PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
target_compile_definitions(velmoriad_account_test_support PUBLIC
  VELMORIAD_SERVER_BIN="$<TARGET_FILE:velmoriad-server>")
add_dependencies(velmoriad_account_test_support velmoriad-server)

foreach(name accounts_test org_test permanent_rooms_test provider_signin_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    add_executable(server_${name} ${name}.cpp)
    target_link_libraries(server_${name} PRIVATE
      velmoriad_account_test_support GTest::gtest_main PkgConfig::SQLITE OpenSSL::Crypto)
    velmoriad_add_netns_test(server_${name} server_${name})
  endif()
endforeach()

# Pure parts, without a process.
add_executable(server_account_units_test account_units_test.cpp)
target_link_libraries(server_account_units_test PRIVATE velmoriad_server_core GTest::gtest_main)
gtest_discover_tests(server_account_units_test)
