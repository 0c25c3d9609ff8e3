# The web console (console/): Vue sources built by Vite into bin/www beside tuvaris,
# where the server serves them under /admin/. npm ci runs when node_modules is missing or
# the lock file changed (its stamp lives inside node_modules); the Vite build runs when
# a console source changed. -DTUVARIS_CONSOLE=OFF leaves the console out (C++-only
# iterations; the browser tests then skip).
option(TUVARIS_CONSOLE "Build the web console (needs Node.js and npm)" ON)

set(TUV_CONSOLE_DIR ${PROJECT_SOURCE_DIR}/console)
set(TUV_WWW_DIR ${PROJECT_BINARY_DIR}/bin/www)

if(TUVARIS_CONSOLE)
  find_program(TUV_NPM npm)
  find_program(TUV_NODE node)
  if(NOT TUV_NPM OR NOT TUV_NODE)
    message(WARNING "node or npm not found: the web console is not built (scripts/deps.sh installs them)")
    set(TUVARIS_CONSOLE OFF)
  endif()
endif()

if(TUVARIS_CONSOLE)
  set(npm_stamp ${TUV_CONSOLE_DIR}/node_modules/.tuvaris-npm-ci.stamp)
  add_custom_command(
    OUTPUT ${npm_stamp}
    COMMAND ${TUV_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${npm_stamp}
    DEPENDS ${TUV_CONSOLE_DIR}/package-lock.json ${TUV_CONSOLE_DIR}/package.json
    WORKING_DIRECTORY ${TUV_CONSOLE_DIR}
    COMMENT "Installing the console's npm packages"
    VERBATIM)

  file(GLOB_RECURSE console_sources CONFIGURE_DEPENDS
       ${TUV_CONSOLE_DIR}/src/* ${TUV_CONSOLE_DIR}/public/*)
  list(FILTER console_sources EXCLUDE REGEX "\\.test\\.ts$")
  add_custom_command(
    OUTPUT ${TUV_WWW_DIR}/index.html
    COMMAND ${CMAKE_COMMAND} -E env TUVARIS_WWW_DIR=${TUV_WWW_DIR} ${TUV_NPM} run --silent build -- --logLevel warn
    DEPENDS ${npm_stamp} ${console_sources}
            ${TUV_CONSOLE_DIR}/index.html ${TUV_CONSOLE_DIR}/vite.config.ts ${TUV_CONSOLE_DIR}/tsconfig.json
    WORKING_DIRECTORY ${TUV_CONSOLE_DIR}
    COMMENT "Building the web console into bin/www"
    VERBATIM)
  add_custom_target(console ALL DEPENDS ${TUV_WWW_DIR}/index.html)
endif()
