# The browser console: built from web/ with Node into the build tree, or, when
# Node is missing or too old (or HALVANE_CONSOLE is OFF), the committed
# placeholder page web/dist/ in its place.
#
# Sets HALVANE_CONSOLE_BUILT (ON/OFF), HALVANE_CONSOLE_DIR (the folder to
# embed), HALVANE_CONSOLE_STAMP (a file that is newer than every built file;
# empty for the placeholder) and HALVANE_CONSOLE_SKIP_REASON.

option(HALVANE_CONSOLE "Build the browser console from web/ (needs Node 20.19 or later)" ON)
set(HALVANE_NODE_MIN_VERSION 20.19)

set(HALVANE_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(HALVANE_CONSOLE_BUILT OFF)
set(HALVANE_CONSOLE_SKIP_REASON "")

if(NOT HALVANE_CONSOLE)
  set(HALVANE_CONSOLE_SKIP_REASON "HALVANE_CONSOLE is OFF")
else()
  find_program(HALVANE_NODE node)
  find_program(HALVANE_NPM npm)
  if(NOT HALVANE_NODE OR NOT HALVANE_NPM)
    set(HALVANE_CONSOLE_SKIP_REASON "node and npm not found")
  else()
    execute_process(COMMAND "${HALVANE_NODE}" --version OUTPUT_VARIABLE _node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_rc)
    string(REGEX REPLACE "^v" "" _node_version "${_node_version}")
    if(NOT _node_rc EQUAL 0 OR _node_version VERSION_LESS HALVANE_NODE_MIN_VERSION)
      set(HALVANE_CONSOLE_SKIP_REASON
          "Node ${_node_version} is older than ${HALVANE_NODE_MIN_VERSION}")
    else()
      set(HALVANE_CONSOLE_BUILT ON)
    endif()
  endif()
endif()

if(HALVANE_CONSOLE_BUILT)
  set(HALVANE_CONSOLE_DIR "${PROJECT_BINARY_DIR}/console")
  set(HALVANE_CONSOLE_STAMP "${PROJECT_BINARY_DIR}/console.stamp")
else()
  set(HALVANE_CONSOLE_DIR "${HALVANE_WEB_DIR}/dist")
  set(HALVANE_CONSOLE_STAMP "")
  message(STATUS "Console: ${HALVANE_CONSOLE_SKIP_REASON}; embedding the placeholder page "
                 "web/dist/index.html (the console build and browser tests need Node 20)")
endif()

# halvane_console_build(): the rule that produces HALVANE_CONSOLE_STAMP. It must be
# called in the directory whose targets embed the output, so that the file
# dependency resolves there.
function(halvane_console_build)
  if(NOT HALVANE_CONSOLE_BUILT)
    return()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS LIST_DIRECTORIES false
       "${HALVANE_WEB_DIR}/src/*" "${HALVANE_WEB_DIR}/public/*")
  set(_inputs index.html plugin-window.html package.json package-lock.json vite.config.ts tsconfig.json
              precompress.mjs)
  list(TRANSFORM _inputs PREPEND "${HALVANE_WEB_DIR}/")
  add_custom_command(
    OUTPUT "${HALVANE_CONSOLE_STAMP}"
    COMMAND sh "${PROJECT_SOURCE_DIR}/tools/console_build.sh" "${HALVANE_WEB_DIR}"
            "${HALVANE_CONSOLE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${HALVANE_CONSOLE_STAMP}"
    DEPENDS ${_srcs} ${_inputs} "${PROJECT_SOURCE_DIR}/tools/console_build.sh"
    COMMENT "Building the console from web/"
    VERBATIM)
endfunction()
