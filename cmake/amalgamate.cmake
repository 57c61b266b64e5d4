# Pastes a header and the local headers it includes into one text: the first
# time a header is seen in an #include "...", its whole text goes in at that
# place (its own includes pasted the same way); later includes of it are
# dropped. System includes stay as they are. Headers named in OMIT (beside
# the input) count as seen from the start: their includes are dropped and
# their text never goes in. Each header's include guard is dropped too: in
# the one text it would guard nothing, and be a macro nothing uses.
#
# As a module:  include(amalgamate) then
#               amalgamate(<input> <output> [OMIT <header>...] [DEPENDS <dependencies>...])
#               (dependencies may also follow <output> directly)
# As a script:  cmake -DINPUT=... -DOUTPUT=... [-DOMIT=a.hpp,b.hpp] -P amalgamate.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.21)
endif()
set(_amalgamate_script "${CMAKE_CURRENT_LIST_FILE}")

# Drops the include guard from the text in <variable>: an #ifndef NAME and
# #define NAME with nothing but comments and blank lines before them, and
# the #endif that is the text's last line. A text without one stays as it is.
function(_amalgamate_drop_guard variable)
  set(text "${${variable}}")
  string(REGEX MATCH "^((//[^\n]*)?\n)*#ifndef ([A-Za-z_][A-Za-z0-9_]*)\n#define ([A-Za-z_][A-Za-z0-9_]*)\n"
         opening "${text}")
  if(opening STREQUAL "" OR NOT CMAKE_MATCH_3 STREQUAL CMAKE_MATCH_4)
    return()
  endif()
  string(REGEX MATCH "\n#endif[^\n]*\n*$" closing "${text}")
  if(closing STREQUAL "")
    return()
  endif()
  string(FIND "${opening}" "#ifndef" guard_at REVERSE)
  string(LENGTH "${opening}" opening_length)
  string(LENGTH "${closing}" closing_length)
  string(LENGTH "${text}" length)
  math(EXPR body_length "${length} - ${opening_length} - ${closing_length}")
  string(SUBSTRING "${text}" 0 ${guard_at} head)
  string(SUBSTRING "${text}" ${opening_length} ${body_length} body)
  set(${variable} "${head}${body}\n" PARENT_SCOPE)
endfunction()

function(_amalgamate_paste path result)
  get_filename_component(directory "${path}" DIRECTORY)
  file(READ "${path}" rest)
  _amalgamate_drop_guard(rest)
  set(text "")
  while(TRUE)
    string(REGEX MATCH "(^|\n)#include \"([^\"\n]+)\"[^\n]*(\n|$)" found "${rest}")
    if(found STREQUAL "")
      break()
    endif()
    set(name "${CMAKE_MATCH_2}")
    string(FIND "${rest}" "${found}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(APPEND text "${before}")
    if(found MATCHES "^\n")
      string(APPEND text "\n")
    endif()
    string(LENGTH "${found}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    get_filename_component(included "${directory}/${name}" ABSOLUTE)
    if(NOT EXISTS "${included}")
      message(FATAL_ERROR "${path}: included ${name} is not in ${directory}")
    endif()
    get_property(seen GLOBAL PROPERTY _amalgamate_seen)
    if(NOT included IN_LIST seen)
      set_property(GLOBAL APPEND PROPERTY _amalgamate_seen "${included}")
      _amalgamate_paste("${included}" pasted)
      string(APPEND text "${pasted}")
    endif()
  endwhile()
  string(APPEND text "${rest}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(input "${INPUT}" ABSOLUTE)
  get_filename_component(input_directory "${input}" DIRECTORY)
  set_property(GLOBAL PROPERTY _amalgamate_seen "${input}")
  string(REPLACE "," ";" omitted_names "${OMIT}")
  foreach(name IN LISTS omitted_names)
    get_filename_component(omitted "${input_directory}/${name}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY _amalgamate_seen "${omitted}")
  endforeach()
  _amalgamate_paste("${input}" text)
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

# Adds a build step that makes <output> from <input> whenever it or any of
# the headers listed after it changes.
function(amalgamate input output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "OMIT;DEPENDS")
  # Comma-separated: a list would be split into arguments on its way there.
  string(REPLACE ";" "," omit "${arg_OMIT}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} "-DOMIT=${omit}"
            -P "${_amalgamate_script}"
    DEPENDS "${input}" ${arg_UNPARSED_ARGUMENTS} ${arg_DEPENDS} "${_amalgamate_script}"
    COMMENT "Pasting the parts of ${input} into one text"
    VERBATIM)
endfunction()
