# Builds frontend/ with Vite, checks that the output is exactly the page, one script and one style
# sheet, compresses each with Brotli (window 2^22) and generates a .cpp with the table.
#   pebblix_embed_frontend(<target>)  adds the generated source to <target>.
find_program(PEBBLIX_NPM npm REQUIRED)
find_program(PEBBLIX_BROTLI brotli REQUIRED)

function(pebblix_embed_frontend target)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
  set(gen_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${frontend}/src/*
    ${frontend}/index.html ${frontend}/package.json ${frontend}/package-lock.json
    ${frontend}/vite.config.ts ${frontend}/tsconfig*.json)
  list(FILTER sources EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  add_custom_command(
    OUTPUT ${gen_cpp}
    COMMAND ${CMAKE_COMMAND}
      -DFRONTEND_DIR=${frontend} -DOUT_DIR=${out_dir} -DGEN_CPP=${gen_cpp}
      -DVERSION=${PROJECT_VERSION} -DNPM=${PEBBLIX_NPM} -DBROTLI=${PEBBLIX_BROTLI}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_frontend_build.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/embed_frontend_build.cmake
    COMMENT "Building and embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${gen_cpp})
endfunction()
