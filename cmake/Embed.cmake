# Files compiled into the program, regenerated whenever what they are made from changes; the
# generating script is embed_build.cmake.
#   pebblix_embed_frontend(<target>)
#     builds frontend/ with Vite, checks that the output is exactly the page, one script and one
#     style sheet, compresses each with Brotli (window 2^22) and adds the table to <target>
#   pebblix_embed_text(<target> <file> <qualified function name>)
#     adds a function returning the file's bytes (without its final line break)

function(pebblix_embed_frontend target)
  find_program(PEBBLIX_NPM npm REQUIRED)
  find_program(PEBBLIX_BROTLI brotli REQUIRED)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${frontend}/src/*
    ${frontend}/scripts/*.mjs
    ${frontend}/index.html ${frontend}/package.json ${frontend}/package-lock.json
    ${frontend}/vite.config.ts ${frontend}/tsconfig*.json)
  list(FILTER sources EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  _pebblix_embed(${target} embedded_assets.cpp "Building and embedding the front end" "${sources}"
    -DKIND=frontend -DFRONTEND_DIR=${frontend} -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/frontend-dist
    -DVERSION=${PROJECT_VERSION} -DNPM=${PEBBLIX_NPM} -DBROTLI=${PEBBLIX_BROTLI})
endfunction()

function(pebblix_embed_text target file function)
  get_filename_component(name ${file} NAME)
  _pebblix_embed(${target} embedded_${name}.cpp "Embedding ${name}" "${file}"
    -DKIND=text -DINPUT=${file} -DFUNCTION=${function})
endfunction()

# One generated source, made from <inputs> by the script with the given definitions.
function(_pebblix_embed target cpp comment inputs)
  set(gen_cpp ${CMAKE_CURRENT_BINARY_DIR}/${cpp})
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed_build.cmake)
  add_custom_command(
    OUTPUT ${gen_cpp}
    COMMAND ${CMAKE_COMMAND} ${ARGN} -DGEN_CPP=${gen_cpp} -P ${script}
    DEPENDS ${inputs} ${script}
    COMMENT "${comment}"
    VERBATIM)
  target_sources(${target} PRIVATE ${gen_cpp})
endfunction()
