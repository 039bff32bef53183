# Embeds a text file in a target as a function returning its bytes (without the file's final line
# break), regenerated whenever the file changes:
#   pebblix_embed_text(<target> <file> <qualified function name>)
function(pebblix_embed_text target file function)
  get_filename_component(name ${file} NAME)
  set(gen_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${gen_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${gen_cpp} -DFUNCTION=${function}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_text_build.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text_build.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${gen_cpp})
endfunction()
