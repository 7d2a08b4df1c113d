# Runs the compiler on one source (syntax and constant evaluation only) and checks the outcome:
# with EXPECT_ERROR empty the source must compile; otherwise the compile must fail with a message
# matching EXPECT_ERROR, so that a failure for any other reason does not pass.
#
#   cmake -DCOMPILER=... -DSOURCE_DIR=<repository> -DSOURCE=<file> -DWORK_DIR=<folder>
#         [-DDEFINES=A=1,B=2] [-DEXPECT_ERROR=<regex>] [-DADD_ENUMERATOR=<header>,<enumeration>,<name>]
#         -P compile_check.cmake
#
# ADD_ENUMERATOR=<header>,<enumeration>,<name> compiles against a copy of <header> (below src/)
# whose enumeration has one more enumerator, found first on the include path, as when a value is
# added to the enumeration.

set(include_dirs "${SOURCE_DIR}/src")
if(ADD_ENUMERATOR)
  string(REPLACE "," ";" added_parts "${ADD_ENUMERATOR}")
  list(GET added_parts 0 header)
  list(GET added_parts 1 enumeration)
  list(GET added_parts 2 enumerator)
  file(READ "${SOURCE_DIR}/src/${header}" original)
  string(REGEX REPLACE "(enum class ${enumeration}[^{]*{[^}]*[A-Za-z0-9_])[ \t\r\n,]*}" "\\1, ${enumerator} }"
         added "${original}")
  if(added STREQUAL original)
    message(FATAL_ERROR "no ${enumeration} enumeration found in ${header}")
  endif()
  file(WRITE "${WORK_DIR}/${header}" "${added}")
  list(PREPEND include_dirs "${WORK_DIR}")
endif()

set(args -std=c++23 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers -Werror)
foreach(dir IN LISTS include_dirs)
  list(APPEND args "-I${dir}")
endforeach()
string(REPLACE "," ";" defines "${DEFINES}")
foreach(define IN LISTS defines)
  list(APPEND args "-D${define}")
endforeach()

execute_process(COMMAND "${COMPILER}" ${args} "${SOURCE}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(EXPECT_ERROR STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "expected to compile, but the compiler failed:\n${out}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "expected the compile to fail with \"${EXPECT_ERROR}\", but it compiled")
elseif(NOT out MATCHES "${EXPECT_ERROR}")
  message(FATAL_ERROR "expected the compile to fail with \"${EXPECT_ERROR}\", but it failed otherwise:\n${out}")
endif()
