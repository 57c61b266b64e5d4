# Turns a text file into a header holding it as one raw string constant, so that
# text shared by two programs exists once on disk.
#
# As a module:  include(embed_text) then embed_text(<target> <input> <header> <constant>)
# As a script:  cmake -DINPUT=... -DOUTPUT=... -DCONSTANT=... -P embed_text.cmake

set(_embed_text_script "${CMAKE_CURRENT_LIST_FILE}")

function(_embed_text_write input output constant)
  file(READ "${input}" content)
  set(delimiter "quennate_embed")
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw string delimiter )${delimiter}\"")
  endif()
  get_filename_component(name "${input}" NAME)
  set(text "// Made at build time from ${name}; edit that file instead.\n#pragma once\n\n")
  string(APPEND text "inline constexpr char ${constant}[] = R\"${delimiter}(${content})${delimiter}\";\n")
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  _embed_text_write("${INPUT}" "${OUTPUT}" "${CONSTANT}")
  return()
endif()

# Adds a build step that regenerates <header> (in the target's binary directory)
# whenever <input> changes, and puts that directory on the target's include path.
function(embed_text target input header constant)
  get_filename_component(input "${input}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${header}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DCONSTANT=${constant}
            -P "${_embed_text_script}"
    DEPENDS "${input}" "${_embed_text_script}"
    COMMENT "Embedding ${header}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/embedded")
endfunction()
