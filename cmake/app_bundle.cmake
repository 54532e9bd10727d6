# The app's files for the executable: index.html, app.css and the editor's
# bundle, which esbuild makes from app/src and the npm packages pinned by
# app/package-lock.json (installed with npm ci into the build tree). Without
# Node.js and npm the tool is built without the app, and `scrivlane app`
# says so. Sets SCRIVLANE_APP_BUNDLE_CPP to the generated source.
find_program(SCRIVLANE_NODE_PROGRAM node)
find_program(SCRIVLANE_NPM_PROGRAM npm)
if(SCRIVLANE_NODE_PROGRAM AND SCRIVLANE_NPM_PROGRAM)
  set(app_default ON)
else()
  set(app_default OFF)
endif()
option(SCRIVLANE_APP "Embed the browser app (needs Node.js and npm at build time)" ${app_default})

set(app_src ${PROJECT_SOURCE_DIR}/app)
set(app_build ${CMAKE_BINARY_DIR}/app_bundle)
set(SCRIVLANE_APP_BUNDLE_CPP ${CMAKE_BINARY_DIR}/app_server/bundle.cpp)

if(SCRIVLANE_APP)
  file(GLOB app_sources CONFIGURE_DEPENDS ${app_src}/src/*.js)
  add_custom_command(
    OUTPUT ${app_build}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app_build}
    COMMAND ${CMAKE_COMMAND} -E copy ${app_src}/package.json ${app_src}/package-lock.json ${app_build}
    COMMAND ${SCRIVLANE_NPM_PROGRAM} ci --no-audit --no-fund --prefer-offline --loglevel=error
    WORKING_DIRECTORY ${app_build}
    DEPENDS ${app_src}/package.json ${app_src}/package-lock.json
    COMMENT "npm ci: the app's pinned packages")
  # esbuild looks for the packages beside the sources first, then in NODE_PATH.
  # One run makes both bundles: the app's page and the preview's own.
  add_custom_command(
    OUTPUT ${app_build}/app.bundle.js ${app_build}/preview.bundle.js
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${app_build}/node_modules
            ${app_build}/node_modules/.bin/esbuild
            app.bundle=${app_src}/src/main.js preview.bundle=${app_src}/src/preview.js
            --bundle --format=iife --target=chrome110,firefox115
            --minify --log-level=warning --outdir=${app_build}
    DEPENDS ${app_sources} ${app_build}/node_modules/.package-lock.json
    COMMENT "esbuild: the app's and the preview's bundles")
  set(app_files ${app_src}/index.html ${app_src}/app.css ${app_build}/app.bundle.js
                ${app_src}/preview.html ${app_build}/preview.bundle.js)
else()
  message(STATUS "Node.js or npm not found: scrivlane is built without the app")
  set(app_files)
endif()
# The list goes to the script as one argument, "|" between the files.
string(REPLACE ";" "|" app_files_arg "${app_files}")
add_custom_command(
  OUTPUT ${SCRIVLANE_APP_BUNDLE_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${SCRIVLANE_APP_BUNDLE_CPP} "-DFILES=${app_files_arg}"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_app.cmake
  DEPENDS ${app_files} ${PROJECT_SOURCE_DIR}/cmake/embed_app.cmake
  COMMENT "Embedding the app's files"
  VERBATIM)
