# quennate_add_unit(<target> <input> [STEM <name>] [OUTPUT_DIR <dir>])
#
# Generates a recreation unit from <input> (a file or a directory) at build
# time and compiles it into <target>, whose sources can then include
# "_<stem>.hpp". The unit is generated again when a file it embeds changes, or
# when a file is added to or removed from the input tree; the generator leaves
# unchanged unit files alone, so nothing recompiles when their text is the same.
#
# STEM        the unit's stem (namespace recreate_<stem>); by default the
#             input's name as the generator derives it
# OUTPUT_DIR  where _<stem>.hpp and _<stem>.cpp go; by default
#             ${CMAKE_CURRENT_BINARY_DIR}/quennate/<target>
#
# The generator is the executable target quennate::quennate, which the
# quennate package (or quennate's own CMakeLists.txt) provides.

if(COMMAND quennate_add_unit)
  return()
endif()

# Keep to the generator's rule, so the file names are known at configure time:
# a file's name without its last extension (a leading dot belongs to the
# name), a directory's own name; non-identifier characters become "_".
function(_quennate_stem_of input out)
  get_filename_component(name "${input}" NAME)
  if(NOT IS_DIRECTORY "${input}")
    string(FIND "${name}" "." dot REVERSE)
    if(dot GREATER 0)
      string(SUBSTRING "${name}" 0 ${dot} name)
    endif()
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(quennate_add_unit target input)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "STEM;OUTPUT_DIR" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quennate_add_unit: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "quennate_add_unit: ${target} is not a target")
  endif()
  if(NOT TARGET quennate::quennate)
    message(FATAL_ERROR "quennate_add_unit: no quennate::quennate target; "
                        "use find_package(quennate CONFIG REQUIRED) or add_subdirectory(quennate)")
  endif()

  # Absolute paths throughout: the dependency file then means the same to
  # every generator, whatever the directory the command runs in.
  get_filename_component(input "${input}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "(.)/+$" "\\1" input "${input}")
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "quennate_add_unit: input ${input} does not exist")
  endif()
  if(DEFINED arg_STEM)
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" stem "${arg_STEM}")
  else()
    _quennate_stem_of("${input}" stem)
  endif()
  if(stem STREQUAL "")
    message(FATAL_ERROR "quennate_add_unit: no stem for ${input}; give one with STEM")
  endif()
  if(DEFINED arg_OUTPUT_DIR)
    get_filename_component(outdir "${arg_OUTPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(outdir "${CMAKE_CURRENT_BINARY_DIR}/quennate/${target}")
  endif()

  set(header "${outdir}/_${stem}.hpp")
  set(source "${outdir}/_${stem}.cpp")
  set(command quennate::quennate -s --stem "${stem}")
  set(comment "Generating recreation unit _${stem} from ${input}")

  if(CMAKE_GENERATOR MATCHES "Ninja")
    # The generator's dependency file names every embedded file and every
    # directory walked, so edits, new and deleted files all re-run it; with
    # restat, Ninja then rebuilds only what the generator really rewrote.
    #
    # CMake's own rewriting of that file (policy CMP0116) turns "$", "#" and
    # ":" in file names into names that never exist, so the unit would be
    # generated on every build. Ninja reads the generator's escaping as it
    # is; it only wants the unit named as it names it itself, relative to
    # the top build directory when inside it.
    set(depfile "${outdir}/_${stem}.d")
    set(named_outdir "${outdir}")
    file(RELATIVE_PATH relative "${CMAKE_BINARY_DIR}" "${outdir}")
    if(NOT relative MATCHES "^\\.\\./" AND NOT IS_ABSOLUTE "${relative}")
      set(named_outdir "${relative}")
    endif()
    if(named_outdir STREQUAL "")
      set(named_outdir .)
    endif()
    cmake_policy(PUSH)
    if(POLICY CMP0116)
      cmake_policy(SET CMP0116 OLD)
    endif()
    add_custom_command(
      OUTPUT "${source}" "${header}"
      COMMAND ${command} --depfile "${depfile}" "${input}" "${named_outdir}"
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
      DEPENDS quennate::quennate "${input}"
      DEPFILE "${depfile}"
      COMMENT "${comment}"
      VERBATIM)
    cmake_policy(POP)
  else()
    # Other generators go through CMake's rewriting of a dependency file,
    # which loses "$" and ":" (and Make then stops at the ":"). So the
    # inputs are listed here, and the build re-runs CMake when the set of
    # files below the input changes. Make would also re-run the generator
    # on every build once an input is newer than a unit file the generator
    # left alone, and touch the header; a stamp is the rule's output
    # instead, and the unit files are byproducts.
    set(inputs "${input}")
    if(IS_DIRECTORY "${input}")
      file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES true "${input}/*")
      # A ";" splits a name in a CMake list, and CMake writes ":" and "\"
      # into a Makefile unescaped; such files still count when added or
      # removed, through their directory.
      foreach(path IN LISTS found)
        if(EXISTS "${path}" AND NOT path MATCHES "[:\\\\]")
          list(APPEND inputs "${path}")
        endif()
      endforeach()
    endif()
    set(stamp "${outdir}/_${stem}.stamp")
    add_custom_command(
      OUTPUT "${stamp}"
      BYPRODUCTS "${source}" "${header}"
      COMMAND ${command} "${input}" "${outdir}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS quennate::quennate ${inputs}
      COMMENT "${comment}"
      VERBATIM)
    target_sources("${target}" PRIVATE "${stamp}")
  endif()

  target_sources("${target}" PRIVATE "${source}" "${header}")
  target_include_directories("${target}" PRIVATE "${outdir}")
endfunction()
