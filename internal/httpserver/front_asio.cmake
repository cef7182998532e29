# Links a target to Asio/Beast with the shared PCH, like the ASIO option of the helpers, and
# also for targets that get -pthread (GoogleTest, Threads): see the _REENTRANT note below.
# When the PCH target is not defined yet, it is attached once the whole tree is read.
include_guard(GLOBAL)
function(front_asio tgt)
  if(NOT TARGET ${tgt})
    return()
  endif()
  target_link_libraries(${tgt} PUBLIC asio_impl)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -pthread (from Threads::Threads of our dependencies) defines _REENTRANT, which the
    # shared PCH was built without; glibc ignores the macro, so drop it to keep the PCH usable.
    target_compile_options(${tgt} PRIVATE -U_REENTRANT)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET asio_pch)
    target_precompile_headers(${tgt} REUSE_FROM asio_pch)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Deferred arguments are expanded when the call runs, so bake the target name in now.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\"
      CALL target_precompile_headers ${tgt} REUSE_FROM asio_pch)")
  endif()
endfunction()

