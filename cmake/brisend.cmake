# Helpers every package CMakeLists.txt uses.
#
#   brisend_library(NAME n SOURCES a.cpp ... [HEADERS_ONLY] [DEPS t1 t2] [ASIO])
#       one static library per package; the include root is the repository root, so code
#       includes "libs/pactline/message.h", "internal/pkg/log/log.h" and so on.
#       ASIO adds Boost.Asio/Beast (separately compiled) and the shared precompiled header.
#   brisend_test(NAME n SOURCES a_test.cpp ... [DEPS ...] [ASIO] [LABELS unit|integration|e2e])
#       one GoogleTest binary; each test case becomes a ctest entry (run in parallel).
#   brisend_executable(NAME n SOURCES ... [DEPS ...] [ASIO])
#   brisend_fuzz(NAME n SOURCES ... [DEPS ...] [CORPUS dir])   (only with BRISEND_FUZZ)

set(BRISEND_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns falsely on coroutine frames and some std::variant paths.
  list(APPEND BRISEND_WARNINGS -Wno-mismatched-new-delete -Wno-maybe-uninitialized -Wno-dangling-pointer)
endif()

# clang-14 cannot emit UBSan's function-type check for split coroutine bodies ("cannot
# represent a difference across sections"), so that one check is off.
if(BRISEND_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BRISEND_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(_brisend_common tgt)
  target_include_directories(${tgt} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${tgt} PRIVATE ${BRISEND_WARNINGS})
endfunction()

function(_brisend_asio tgt)
  target_link_libraries(${tgt} PUBLIC asio_impl)
  target_precompile_headers(${tgt} REUSE_FROM asio_pch)
endfunction()

function(brisend_library)
  cmake_parse_arguments(A "HEADERS_ONLY;ASIO" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_HEADERS_ONLY OR NOT A_SOURCES)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    if(A_ASIO)
      target_link_libraries(${A_NAME} INTERFACE asio_impl)
    endif()
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  _brisend_common(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(A_ASIO)
    _brisend_asio(${A_NAME})
  endif()
endfunction()

function(brisend_executable)
  cmake_parse_arguments(A "ASIO" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _brisend_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(A_ASIO)
    _brisend_asio(${A_NAME})
  endif()
endfunction()

function(brisend_test)
  if(NOT BRISEND_TESTS OR BRISEND_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "ASIO" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  # A test whose sources are not written yet is skipped with a warning rather than breaking
  # the configure step of the whole tree.
  foreach(_s IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${CMAKE_CURRENT_SOURCE_DIR}/${_s})
    endif()
    if(NOT EXISTS ${_s})
      message(WARNING "test ${A_NAME} skipped: ${_s} does not exist")
      return()
    endif()
  endforeach()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  _brisend_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(A_ASIO)
    _brisend_asio(${A_NAME})
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()

function(brisend_fuzz)
  if(NOT BRISEND_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "ASIO" "NAME" "SOURCES;DEPS;CORPUS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _brisend_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  if(A_ASIO)
    _brisend_asio(${A_NAME})
  endif()
  # scripts/test.sh reads this list: target name, then its seed corpus folder.
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${A_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS}\n")
endfunction()
