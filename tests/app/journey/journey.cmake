# The journey's steps, its start of the program and the page's probe (tests/app/journey/journey.cpp,
# tests/app/page/page.cpp): compiled once for the journey's tests and its benchmark. Included from
# tests/ and from bench/; without the tests (the release preset) the support they use is compiled
# in here.
if(TARGET quorvella_journey)
  return()
endif()
find_package(GTest REQUIRED)
add_library(quorvella_journey STATIC ${PROJECT_SOURCE_DIR}/tests/app/journey/journey.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/app/page/page.cpp)
target_link_libraries(quorvella_journey PUBLIC quorvella_app quorvella_assets PkgConfig::SHELL GTest::gtest)
if(TARGET quorvella_shell_fakes)
  target_link_libraries(quorvella_journey PUBLIC quorvella_shell_fakes quorvella_test_support)
else()
  target_sources(quorvella_journey PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes/shell/page.cpp
                                           ${PROJECT_SOURCE_DIR}/tests/support/command.cpp
                                           ${PROJECT_SOURCE_DIR}/tests/support/documents.cpp
                                           ${PROJECT_SOURCE_DIR}/tests/support/migrate_to.cpp
                                           ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp)
  target_link_libraries(quorvella_journey PRIVATE PkgConfig::LIBZIP PkgConfig::CAIRO PkgConfig::ZLIB)
endif()

# The program's first steps, with a keyring that answers late: ./test.sh takes them on the release
# build of the program.
add_executable(journey_steps ${PROJECT_SOURCE_DIR}/tests/app/journey/steps_main.cpp)
target_link_libraries(journey_steps PRIVATE quorvella_journey quorvella_app quorvella_assets PkgConfig::SHELL)
quorvella_shell_first(journey_steps)
add_dependencies(journey_steps quorvella-server)
quorvella_paths(journey_steps source_dir=${PROJECT_SOURCE_DIR} server=$<TARGET_FILE:quorvella-server>)
# A program of its own, not one of app_tests' files.
list(REMOVE_ITEM QUORVELLA_APP_TESTS ${PROJECT_SOURCE_DIR}/tests/app/journey/steps_main.cpp)
