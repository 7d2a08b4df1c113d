# Runs the compiler on one source (syntax and constant evaluation only) and checks the outcome:
# with EXPECT_ERROR empty the source must compile; otherwise the compile must fail with a message
# matching EXPECT_ERROR, so that a failure for any other reason does not pass.
#
#   cmake -DCOMPILER=... -DSOURCE_DIR=<repository> -DSOURCE=<file> -DWORK_DIR=<folder>
#         [-DDEFINES=A=1;B=2] [-DEXPECT_ERROR=<regex>] [-DADD_FORMAT=ON] -P compile_check.cmake
#
# ADD_FORMAT compiles against a copy of model/convert_settings.h whose OutputFormat has one more
# enumerator, found first on the include path, as when a format is added to the enumeration.

set(include_dirs "${SOURCE_DIR}/src")
if(ADD_FORMAT)
  file(READ "${SOURCE_DIR}/src/model/convert_settings.h" settings)
  string(REGEX REPLACE "(enum class OutputFormat[^{]*{[^}]*[A-Za-z0-9_])[ \t\r\n,]*}" "\\1, AddedFormat }"
         added "${settings}")
  if(added STREQUAL settings)
    message(FATAL_ERROR "no OutputFormat enumeration found in model/convert_settings.h")
  endif()
  file(WRITE "${WORK_DIR}/model/convert_settings.h" "${added}")
  list(PREPEND include_dirs "${WORK_DIR}")
endif()

set(args -std=c++23 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers -Werror)
foreach(dir IN LISTS include_dirs)
  list(APPEND args "-I${dir}")
endforeach()
foreach(define IN LISTS DEFINES)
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
