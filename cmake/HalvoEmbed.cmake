# Page scripts live as .js files beside the component that runs them. Each becomes a constant
# `halvo::scripts::<name>` (name = file name in snake_case without .js) in the generated header
# "scripts/<target>_scripts.h", so the binary carries them and tests read the same text.
function(halvo_embed_scripts target dir)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS "${dir}/*.js")
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  set(header ${gen_dir}/scripts/${target}_scripts.h)
  # The list reaches the script as one argument: unescaped, its ";" would end the shell command.
  string(REPLACE ";" "$<SEMICOLON>" script_list "${scripts}")
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} "-DSCRIPTS=${script_list}" -P ${PROJECT_SOURCE_DIR}/cmake/HalvoEmbedWrite.cmake
    DEPENDS ${scripts} ${PROJECT_SOURCE_DIR}/cmake/HalvoEmbedWrite.cmake
    COMMENT "Embedding page scripts of ${target}"
    VERBATIM)
  add_custom_target(${target}_scripts DEPENDS ${header})
  add_dependencies(${target} ${target}_scripts)
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()
