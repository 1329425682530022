# Helpers shared by the module and test folders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)

# kiv_pkg(NAME module...) -> imported target PkgConfig::NAME
macro(kiv_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()

kiv_pkg(glib glib-2.0 gobject-2.0 gio-2.0)
kiv_pkg(gstreamer gstreamer-1.0)

# kiv_module(<name> [DEPS other modules or targets...])
# One static library per folder under src/, built from every .cpp/.c file of the folder tree.
function(kiv_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A nested folder with its own CMakeLists.txt is a module of its own: its files are not ours.
  file(GLOB_RECURSE nested RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n IN LISTS nested)
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ndir}/")
  endforeach()
  if(srcs)
    add_library(kiv_${name} STATIC ${srcs})
    # Nothing compiles before the module order has been checked (src/CMakeLists.txt).
    if(TARGET kiv_module_order)
      add_dependencies(kiv_${name} kiv_module_order)
    endif()
    target_include_directories(kiv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    set(vis PUBLIC)
  else()
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    set(vis INTERFACE)
  endif()
  foreach(d IN LISTS M_DEPS)
    if(TARGET kiv_${d})
      target_link_libraries(kiv_${name} ${vis} kiv_${d})
    else()
      target_link_libraries(kiv_${name} ${vis} ${d})
    endif()
  endforeach()
endfunction()

# kiv_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENV ...] [TIMEOUT s] [COST n] [RESOURCE_LOCK ...] [RUN_SERIAL])
# A GoogleTest executable whose cases CTest runs one by one, each as the test <name>.<Suite>.<Case> (so that
# `ctest -R <name>` still selects the whole executable). Every case gets the same properties: LABELS (unit when
# none are named; the others are x11, network, browser, e2e), TIMEOUT, ENV beside the test folders and sanitizer
# options, RESOURCE_LOCK, RUN_SERIAL, and COST (CTest starts costlier tests first; until a run has measured
# them, a long test named so starts at once rather than last). The cases are listed after each link
# (cmake/kiv_list_tests.cmake), so a test binary that cannot even list its cases fails the build.
function(kiv_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  foreach(d IN LISTS T_DEPS)
    if(TARGET kiv_${d})
      target_link_libraries(${name} PRIVATE kiv_${d})
    else()
      target_link_libraries(${name} PRIVATE ${d})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE kiv_test_support GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(san_env "")
  if(KIV_SANITIZE)
    # The same options scripts/test.sh exports, so that ctest alone gives the same verdicts (GLib's and the
    # other system libraries' process-long allocations are suppressed).
    set(asan "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1")
    set(lsan "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    set(san_env "${asan};${lsan};")
  endif()
  set(env "KIV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KIV_BINARY_DIR=${CMAKE_BINARY_DIR};${san_env}${T_ENV}")
  # Each value as one bracket argument, so that lists (labels, the environment) stay whole. A case that
  # GTEST_SKIPs shows as skipped, not as passed.
  set(prop_args " TIMEOUT ${T_TIMEOUT} LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${env}]==]")
  string(APPEND prop_args " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  if(T_RESOURCE_LOCK)
    string(APPEND prop_args " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
  endif()
  if(T_RUN_SERIAL)
    string(APPEND prop_args " RUN_SERIAL TRUE")
  endif()
  if(T_COST)
    string(APPEND prop_args " COST ${T_COST}")
  endif()

  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.cases")
  # Listing under the sanitizers needs their options too (the leak check runs at exit); "|" parts the words.
  set(lister "")
  if(KIV_SANITIZE)
    set(lister "${CMAKE_COMMAND}|-E|env|${asan}|${lsan}")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DEXE=$<TARGET_FILE:${name}>" "-DOUT=${list_file}" "-DLISTER=${lister}"
            -P ${CMAKE_SOURCE_DIR}/cmake/kiv_list_tests.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  # Read by CTest: one test per listed case; before the first link, one test that says so.
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake" CONTENT
"if(EXISTS [==[${list_file}]==])
  file(STRINGS [==[${list_file}]==] _kiv_cases)
  foreach(_kiv_case IN LISTS _kiv_cases)
    string(REGEX REPLACE \"^DISABLED \" \"\" _kiv_filter \"\${_kiv_case}\")
    add_test(\"${name}.\${_kiv_filter}\" [==[$<TARGET_FILE:${name}>]==] \"--gtest_filter=\${_kiv_filter}\")
    set_tests_properties(\"${name}.\${_kiv_filter}\" PROPERTIES${prop_args})
    if(NOT _kiv_filter STREQUAL _kiv_case)
      set_tests_properties(\"${name}.\${_kiv_filter}\" PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake")
endfunction()
