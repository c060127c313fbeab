# Registering desktop tests: a script run on a private X server and session bus
# (tests/support/with-desktop.sh).
#
#   korvane_gui_test(<name> SCRIPT <file> [ARGS <arg>...]
#                    [TIMEOUT <seconds>] [LABELS <label>...] [ENVIRONMENT <VAR=value>...]
#                    [SKIP_RETURN_CODE <code>] [WORKING_DIRECTORY <dir>]
#                    [RESOURCE_LOCK <lock>...] [NO_DESKTOP_LOCK])
#
# A .py script runs under the system Python (the desktop bindings live there),
# anything else under bash. The label "gui" and the test helpers' Python
# environment are always added. Tests take the korvane_desktop lock unless
# NO_DESKTOP_LOCK is given: xvfb-run -a may hand one display number to two
# servers started at once. A script that does not exist stops the configure
# step, so a deleted test cannot pass as a green run.
function(korvane_gui_test name)
  cmake_parse_arguments(PARSE_ARGV 1 GUI "NO_DESKTOP_LOCK" "SCRIPT;TIMEOUT;SKIP_RETURN_CODE;WORKING_DIRECTORY"
    "ARGS;LABELS;ENVIRONMENT;RESOURCE_LOCK")
  if(GUI_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_gui_test(${name}): unknown arguments ${GUI_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT GUI_SCRIPT)
    message(FATAL_ERROR "korvane_gui_test(${name}): SCRIPT is required")
  endif()
  cmake_path(ABSOLUTE_PATH GUI_SCRIPT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${GUI_SCRIPT})
    message(FATAL_ERROR "korvane_gui_test(${name}): ${GUI_SCRIPT} does not exist")
  endif()

  if(GUI_SCRIPT MATCHES "\\.py$")
    set(runner /usr/bin/python3)
  else()
    set(runner bash)
  endif()
  set(command ${KORVANE_TEST_SUPPORT_DIR}/with-desktop.sh ${runner} ${GUI_SCRIPT} ${GUI_ARGS})
  if(GUI_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${GUI_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${command})
  endif()

  if(NOT GUI_TIMEOUT)
    set(GUI_TIMEOUT 120)
  endif()
  list(APPEND GUI_LABELS gui)
  list(APPEND GUI_ENVIRONMENT ${KORVANE_TEST_PYTHON_ENV})
  if(NOT GUI_NO_DESKTOP_LOCK)
    list(PREPEND GUI_RESOURCE_LOCK korvane_desktop)
  endif()
  # One property per call: a list value would otherwise run into the next name.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${GUI_TIMEOUT})
  set_tests_properties(${name} PROPERTIES LABELS "${GUI_LABELS}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${GUI_ENVIRONMENT}")
  if(GUI_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${GUI_RESOURCE_LOCK}")
  endif()
  if(DEFINED GUI_SKIP_RETURN_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${GUI_SKIP_RETURN_CODE})
  endif()
endfunction()
