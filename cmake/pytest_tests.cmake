# Registering pytest files with CTest, the same way for the binding's tests (python/) and the host
# program's (tests/program/):
#
#   tarnwick_add_pytest_files(
#     DIRECTORY <dir>             every test_<area>.py in it becomes one CTest entry
#     NAME_PREFIX <prefix>        named <prefix><area>
#     LABEL <label>
#     TIMEOUT <seconds>
#     [WORKING_DIRECTORY <dir>]
#     [BASETEMP <dir>]            pytest's temporary directory is <dir>/tmp_<area>, one per entry
#     [ENVIRONMENT <VAR=value>...])
#
# The files are found by glob, so a new one is an entry at the next build without being listed;
# each entry names its file, so pytest cannot come back with "no tests collected" for a directory
# that went missing, and a directory without any test file stops the configuration. Runs pytest
# with the interpreter chosen at the top level (Python_EXECUTABLE), without its cache.
function(tarnwick_add_pytest_files)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIRECTORY;NAME_PREFIX;LABEL;TIMEOUT;WORKING_DIRECTORY;BASETEMP"
                        "ENVIRONMENT")
  file(GLOB test_files CONFIGURE_DEPENDS ${arg_DIRECTORY}/test_*.py)
  if(NOT test_files)
    message(FATAL_ERROR "no test_*.py in ${arg_DIRECTORY}")
  endif()
  foreach(test_file IN LISTS test_files)
    get_filename_component(area ${test_file} NAME_WE)
    string(REGEX REPLACE "^test_" "" area ${area})
    set(command ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider)
    if(arg_BASETEMP)
      # A directory of its own per entry: pytest clears it at start, and entries that CTest runs
      # at the same time never share one.
      list(APPEND command --basetemp=${arg_BASETEMP}/tmp_${area})
    endif()
    set(working_directory)
    if(arg_WORKING_DIRECTORY)
      set(working_directory WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    endif()
    add_test(NAME ${arg_NAME_PREFIX}${area} COMMAND ${command} ${test_file} ${working_directory})
    set_tests_properties(${arg_NAME_PREFIX}${area} PROPERTIES
      ENVIRONMENT "${arg_ENVIRONMENT}"
      LABELS ${arg_LABEL}
      TIMEOUT ${arg_TIMEOUT})
  endforeach()
endfunction()
