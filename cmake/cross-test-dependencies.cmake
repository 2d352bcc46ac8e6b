# Test dependencies for a cross build, where the build machine's packages
# cannot be linked: GoogleTest is built from Debian's sources (package
# googletest, which names its targets GTest::gtest and GTest::gtest_main
# itself) and nlohmann_json, headers only, is taken without the rest of
# the host's /usr/include. Nothing is downloaded.
set(TARNWICK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${TARNWICK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TARNWICK_JSON_INCLUDE ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${TARNWICK_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${TARNWICK_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TARNWICK_JSON_INCLUDE})
