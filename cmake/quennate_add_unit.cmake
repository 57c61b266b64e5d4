# quennate_add_unit(<target> <input> [STEM <name>] [OUTPUT_DIR <dir>]
#                   [EXCLUDE <pattern>...] [QUIET] [RAW] [ARCHIVE] [SELF_CONTAINED])
#
# Generates a recreation unit from <input> (a file or a directory) at build
# time and compiles it into <target>, whose sources can then include
# "_<stem>.hpp". The unit is generated again when anything the generator
# reads below the input changes: a file's bytes, its permission bits, a file
# added or removed, whatever its name, and a unit file changed behind the
# build's back. A build where nothing changed runs only that check and
# leaves the unit's files untouched, so nothing recompiles. <target> is
# compiled at C++17 at least, the unit's sources with exceptions on; for a
# library, the unit's include directory and C++17 are PUBLIC, so a public
# header may use the unit's types.
#
# The unit holds its table and thin calls into the project's one runtime,
# the static library quennate_unit_runtime, which the first call makes
# (quennate --write-runtime) and every unit's target links: compiled once
# per project, position-independent, its names hidden, so executables,
# static and shared libraries alike carry units without duplicate symbols.
#
# STEM        the unit's stem (namespace recreate_<stem>); by default the
#             input's name as the generator derives it. One stem names one
#             unit in the whole project, whatever the targets: a second unit
#             of a stem stops the configuration. Mapped as the generator maps
#             --stem, it must not be empty, hold "__", or begin or end with "_".
# OUTPUT_DIR  where _<stem>.hpp and _<stem>.cpp go; by default
#             ${CMAKE_CURRENT_BINARY_DIR}/quennate/<target>
# EXCLUDE     shell patterns of what to leave out below the input, each
#             passed as --exclude: without "/" any one name ("*.pyc",
#             ".git"), with "/" the path below the input; a trailing "/"
#             matches directories only. A change in what they exclude
#             rebuilds nothing.
# QUIET       no warnings from the generator (-q), such as those for the
#             symbolic links to directories it does not follow
# RAW         store the bytes as they are (quennate --raw): the unit also has
#             _<stem>.data.cpp and the data file _<stem>.bin, which the
#             assembler reads, and a changed input compiles only
#             _<stem>.data.cpp. Needs a compiler that takes GNU assembler
#             directives (g++, clang++); where a check at configure time
#             finds none (MSVC), the unit is made in base64 and a message
#             says so. The data source compiles without the project's
#             compiler launcher.
# SELF_CONTAINED
#             the unit carries its own private copy of the runtime (quennate
#             -s without --shared-runtime) and links nothing more: for a
#             static library installed for other projects, whose consumers
#             have no quennate_unit_runtime. It costs the runtime's compile
#             on every change of the input.
# ARCHIVE     record the tree as it is (quennate --archive): symbolic links as
#             links, modification times, directories' bits, hard links; a
#             touched input rebuilds the unit
#
# The generator is the executable target quennate::quennate, which the
# quennate package (or quennate's own CMakeLists.txt) provides, or the
# program QUENNATE_EXECUTABLE names when set: a generator for the build
# machine when cross-compiling, where the one built by add_subdirectory
# would be made for the target and could not run.

if(COMMAND quennate_add_unit)
  return()
endif()

# Keep to the generator's rule, so the file names are known at configure time:
# a file's name without its last extension (a leading dot belongs to the
# name), a directory's own name; non-identifier characters become "_", each
# run of "_" one, and none is left at either end.
function(_quennate_stem_of input out)
  get_filename_component(name "${input}" NAME)
  if(NOT IS_DIRECTORY "${input}")
    string(FIND "${name}" "." dot REVERSE)
    if(dot GREATER 0)
      string(SUBSTRING "${name}" 0 ${dot} name)
    endif()
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" name "${name}")
  string(REGEX REPLACE "__+" "_" name "${name}")
  string(REGEX REPLACE "^_|_$" "" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The one spelling of a unit's file names: sets <prefix>_header and
# <prefix>_source (the generator's names in outdir) and <prefix>_inputs and
# <prefix>_generated (this function's stamps in stampdir).
function(_quennate_unit_files prefix stem outdir stampdir)
  set(${prefix}_header "${outdir}/_${stem}.hpp" PARENT_SCOPE)
  set(${prefix}_source "${outdir}/_${stem}.cpp" PARENT_SCOPE)
  set(${prefix}_inputs "${stampdir}/_${stem}.inputs" PARENT_SCOPE)
  set(${prefix}_generated "${stampdir}/_${stem}.stamp" PARENT_SCOPE)
endfunction()

# One stem, one unit, in the whole project: two units of a stem linked into
# one program (a library's and the program's, say) would define the same
# namespace, so it is refused here, by name, whatever the targets.
function(_quennate_claim_stem target stem input)
  get_property(earlier GLOBAL PROPERTY "_quennate_unit_of_stem_${stem}")
  if(earlier)
    list(GET earlier 0 earlier_target)
    list(GET earlier 1 earlier_input)
    message(FATAL_ERROR
      "quennate_add_unit: the input ${earlier_input} of target ${earlier_target} and the input "
      "${input} of target ${target} both give the unit stem ${stem} (namespace recreate_${stem}); "
      "one project may have one unit of a stem, so give one of them a stem of its own "
      "with STEM <name>")
  endif()
  set_property(GLOBAL PROPERTY "_quennate_unit_of_stem_${stem}" "${target}" "${input}")
endfunction()

# The generator to run: QUENNATE_EXECUTABLE, else quennate::quennate, which
# must be able to run here (imported, or built for this machine).
function(_quennate_generator out)
  if(QUENNATE_EXECUTABLE)
    if(NOT EXISTS "${QUENNATE_EXECUTABLE}")
      message(FATAL_ERROR "quennate_add_unit: QUENNATE_EXECUTABLE ${QUENNATE_EXECUTABLE} does not exist")
    endif()
    set(${out} "${QUENNATE_EXECUTABLE}" PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET quennate::quennate)
    message(FATAL_ERROR "quennate_add_unit: no quennate::quennate target; "
                        "use find_package(quennate CONFIG REQUIRED) or add_subdirectory(quennate)")
  endif()
  get_target_property(built_here quennate::quennate ALIASED_TARGET)
  if(built_here AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "quennate_add_unit: cross-compiling, the generator built here would not "
                        "run on this machine; set QUENNATE_EXECUTABLE to a quennate built for it")
  endif()
  set(${out} quennate::quennate PARENT_SCOPE)
endfunction()

# The inside of a C++ string literal that holds the assembler's string for
# path: as the generator writes it, every byte but plain ones as an octal
# escape, its backslash doubled for C++.
function(_quennate_assembler_path path out)
  string(HEX "${path}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(text "")
  foreach(byte IN LISTS bytes)
    math(EXPR code "0x${byte}")
    if(byte MATCHES "^(2[d-f]|3[0-9]|4[1-9a-f]|5[0-9a]|5f|6[1-9a-f]|7[0-9a])$")  # - . / 0-9 A-Z _ a-z
      string(ASCII ${code} character)
      string(APPEND text "${character}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "(${code} / 8) % 8")
      math(EXPR low "${code} % 8")
      string(APPEND text "\\\\${high}${middle}${low}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Whether this project's C++ compiler builds and links the raw form's
# assembler block: asked once, the answer cached. The block is read beside
# this file, which the include guard above reads only once, in whichever
# directory first included it.
function(_quennate_raw_works out)
  if(NOT DEFINED QUENNATE_CXX_ASSEMBLES_INCBIN)
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/quennate/incbin_probe")
    file(WRITE "${probe}.bin" "quennate")
    set(SYMBOL quennate_incbin_probe)
    _quennate_assembler_path("${probe}.bin" DATA_PATH)
    # A project of its own naming its source relatively: try_compile would
    # write the absolute path of SOURCES into its CMakeLists.txt unquoted,
    # which breaks in a build directory whose path holds a '"'.
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quennate_incbin.cpp.in" "${probe}.project/probe.cpp"
                   @ONLY)
    file(APPEND "${probe}.project/probe.cpp" [[
extern const unsigned char probe[] __asm__("quennate_incbin_probe");
int main() { return probe[0] == 'q' ? 0 : 1; }
]])
    file(WRITE "${probe}.project/CMakeLists.txt" [[
cmake_minimum_required(VERSION 3.21)
project(quennate_incbin_probe LANGUAGES CXX)
add_executable(probe probe.cpp)
]])
    message(CHECK_START "Checking that the C++ compiler assembles .incbin for quennate's RAW units")
    try_compile(works "${probe}.build" "${probe}.project" quennate_incbin_probe
                CMAKE_FLAGS "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
                            "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
                OUTPUT_VARIABLE log)
    if(works)
      message(CHECK_PASS "yes")
    else()
      message(CHECK_FAIL "no")
      file(WRITE "${probe}.log" "${log}")
    endif()
    set(QUENNATE_CXX_ASSEMBLES_INCBIN "${works}" CACHE BOOL
        "Whether the C++ compiler builds quennate's RAW units (assembler .incbin)")
  endif()
  set(${out} "${QUENNATE_CXX_ASSEMBLES_INCBIN}" PARENT_SCOPE)
endfunction()

# The raw form's data source, compiled into <target> as an object library
# of its own: without the project's compiler launcher (a remote compiler
# such as distcc's or icecc's lacks the data file the assembler reads, and
# a cache would key on the text alone), and without link-time optimisation
# (which would read the data file again only at link time). It takes the
# target's own compile options (-m32, say) and, for a shared library,
# position-independent code.
function(_quennate_data_object target stem generate data_source data_file)
  set(data "quennate_data_${target}_${stem}")
  add_library("${data}" OBJECT "${data_source}")
  set_source_files_properties("${data_source}" PROPERTIES OBJECT_DEPENDS "${data_file}")
  add_dependencies("${data}" "${generate}")
  get_target_property(type "${target}" TYPE)
  get_target_property(pic "${target}" POSITION_INDEPENDENT_CODE)
  if(NOT pic)
    set(pic OFF)
  endif()
  if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
    set(pic ON)
  endif()
  set_target_properties("${data}" PROPERTIES
    CXX_COMPILER_LAUNCHER ""
    INTERPROCEDURAL_OPTIMIZATION OFF
    POSITION_INDEPENDENT_CODE "${pic}")
  target_compile_options("${data}" PRIVATE "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
  target_compile_features("${data}" PRIVATE cxx_std_17)
  target_sources("${target}" PRIVATE "$<TARGET_OBJECTS:${data}>")
endfunction()

# The flag that turns exceptions on: the unit and its runtime report errors
# by exception, so a project built with -fno-exceptions still gets units
# that can throw them.
function(_quennate_exceptions_on out)
  if(MSVC OR CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    set(${out} /EHsc PARENT_SCOPE)
  else()
    set(${out} -fexceptions PARENT_SCOPE)
  endif()
endfunction()

# The project's one runtime, made by the first unit that asks for it: the
# generator writes its source (left untouched when the text is the same, so
# it compiles once, and again only for another quennate), and a static
# library compiles it. Position-independent, so a shared library links it
# too; its names are hidden, so each executable and shared library holds
# its own copy, and every unit passes its own table, so no unit serves
# another's files. Its compile goes to the launcher like any source.
function(_quennate_shared_runtime generator out)
  set(runtime quennate_unit_runtime)
  set(${out} "${runtime}" PARENT_SCOPE)
  if(TARGET "${runtime}")
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/${runtime}")
  set(source "${dir}/_quennate_runtime.cpp")
  set(written "${CMAKE_BINARY_DIR}/CMakeFiles/quennate/${runtime}.stamp")
  add_custom_command(
    OUTPUT "${written}"
    BYPRODUCTS "${source}"
    COMMAND ${generator} --write-runtime "${dir}"
    # Its directory may not be made yet when this runs first (Make runs it
    # beside the units' input checks, which make it too).
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/CMakeFiles/quennate"
    COMMAND "${CMAKE_COMMAND}" -E touch "${written}"
    DEPENDS ${generator}
    COMMENT "Writing the runtime of the recreation units"
    VERBATIM)
  add_custom_target("${runtime}_source" DEPENDS "${written}")
  add_library("${runtime}" STATIC "${source}")
  add_dependencies("${runtime}" "${runtime}_source")
  _quennate_exceptions_on(exceptions_on)
  set_target_properties("${runtime}" PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options("${runtime}" PRIVATE "${exceptions_on}")
  target_compile_features("${runtime}" PRIVATE cxx_std_17)
endfunction()

# <target> links the runtime privately, as a property, so that the target's
# own target_link_libraries calls may use either signature. A static or
# object library passes it on to whatever links it (as PRIVATE does);
# through $<BUILD_INTERFACE:...>, so such a library can still be exported,
# its installed form then needing SELF_CONTAINED units.
function(_quennate_link_runtime target runtime)
  set_property(TARGET "${target}" APPEND PROPERTY LINK_LIBRARIES "$<BUILD_INTERFACE:${runtime}>")
  get_target_property(type "${target}" TYPE)
  if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    set_property(TARGET "${target}" APPEND PROPERTY
                 INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:$<BUILD_INTERFACE:${runtime}>>")
  endif()
endfunction()

function(quennate_add_unit target input)
  set(flags QUIET RAW ARCHIVE SELF_CONTAINED)
  set(one_value STEM OUTPUT_DIR)
  set(multi_value EXCLUDE)
  cmake_parse_arguments(PARSE_ARGV 2 arg "${flags}" "${one_value}" "${multi_value}")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quennate_add_unit: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "quennate_add_unit: ${arg_KEYWORDS_MISSING_VALUES} needs a value")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "quennate_add_unit: ${target} is not a target")
  endif()
  _quennate_generator(generator)

  # Absolute paths throughout, so the commands mean the same whatever the
  # directory they run in.
  get_filename_component(input "${input}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "(.)/+$" "\\1" input "${input}")
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "quennate_add_unit: input ${input} does not exist")
  endif()
  # A stem of one's own is checked as the generator checks --stem; a derived
  # one is the generator's own, known here for the file names.
  set(stem_option)
  if(DEFINED arg_STEM)
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" stem "${arg_STEM}")
    if(stem STREQUAL "")
      message(FATAL_ERROR "quennate_add_unit: STEM needs a non-empty name")
    elseif(stem MATCHES "__")
      message(FATAL_ERROR "quennate_add_unit: STEM ${arg_STEM} gives ${stem}, "
                          "but a stem may not hold \"__\"")
    elseif(stem MATCHES "^_|_$")
      message(FATAL_ERROR "quennate_add_unit: STEM ${arg_STEM} gives ${stem}, "
                          "but a stem may not begin or end with \"_\"")
    endif()
    set(stem_option --stem "${stem}")
  else()
    _quennate_stem_of("${input}" stem)
  endif()
  if(stem STREQUAL "")
    message(FATAL_ERROR "quennate_add_unit: no stem for ${input}: its name holds no letter or "
                        "digit; give one with STEM <name>")
  endif()
  # Options for both the check and the generator, so they see the same input.
  set(options ${stem_option})
  foreach(pattern IN LISTS arg_EXCLUDE)
    if(pattern STREQUAL "" OR pattern MATCHES "^/*$")
      message(FATAL_ERROR "quennate_add_unit: EXCLUDE '${pattern}' matches no path below ${input}")
    endif()
    list(APPEND options "--exclude=${pattern}")
  endforeach()
  if(arg_QUIET)
    list(APPEND options -q)
  endif()
  if(arg_ARCHIVE)
    list(APPEND options --archive)
  endif()
  _quennate_claim_stem("${target}" "${stem}" "${input}")
  if(DEFINED arg_OUTPUT_DIR)
    get_filename_component(outdir "${arg_OUTPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(outdir "${CMAKE_CURRENT_BINARY_DIR}/quennate/${target}")
  endif()
  # The stamps stay out of OUTPUT_DIR, which may lie inside the input.
  _quennate_unit_files(unit "${stem}" "${outdir}"
                       "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quennate/${target}")
  # The raw form's two more files: the data source, and the data file it
  # has the assembler read, which no depfile names; so its object depends
  # on it here (and the data source's text carries a digest of it too).
  set(raw_option)
  set(raw_files)
  if(arg_RAW)
    _quennate_raw_works(raw_works)
    if(raw_works)
      set(raw_option --raw)
      set(raw_files "${outdir}/_${stem}.data.cpp" "${outdir}/_${stem}.bin")
    else()
      message(STATUS "quennate_add_unit: unit _${stem} of ${target} is made in base64, not RAW: "
                     "this C++ compiler does not build the assembler's .incbin (its messages: "
                     "${CMAKE_BINARY_DIR}/CMakeFiles/quennate/incbin_probe.log)")
    endif()
  endif()
  # The unit's own runtime, or the project's one; only the generator's run
  # takes it, the check sees the same input either way.
  set(runtime_option)
  set(runtime)
  if(NOT arg_SELF_CONTAINED)
    set(runtime_option --shared-runtime)
    _quennate_shared_runtime("${generator}" runtime)
  endif()

  # Neither Make nor Ninja sees a chmod (only the change time moves), nor an
  # edit of a file whose name a dependency file cannot carry, nor a unit
  # file changed behind their back (an emptied data file, which only the
  # assembler reads); so a check runs on every build and rewrites the inputs
  # stamp, or gives it a new time, only when one of them changed. Ninja
  # restats that byproduct; Make compares its time with the generated
  # stamp's, which moves on every generation even when the generator leaves
  # the unit's files alone (then nothing recompiles).
  set(check "quennate_check_${target}_${stem}")
  add_custom_target("${check}"
    COMMAND ${generator} --stamp "${unit_inputs}" ${options} "${input}" "${outdir}"
    BYPRODUCTS "${unit_inputs}"
    COMMENT "Checking the input of recreation unit _${stem}"
    VERBATIM)
  # A target of its own runs the generator, so that the raw form's data
  # source, compiled apart, waits for it too.
  set(generate "quennate_unit_${target}_${stem}")
  add_custom_command(
    OUTPUT "${unit_generated}"
    BYPRODUCTS "${unit_source}" "${unit_header}" ${raw_files}
    COMMAND ${generator} -s ${raw_option} ${runtime_option} ${options} "${input}" "${outdir}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${unit_generated}"
    DEPENDS ${generator} "${unit_inputs}"
    COMMENT "Generating recreation unit _${stem} from ${input}"
    VERBATIM)
  add_custom_target("${generate}" DEPENDS "${unit_generated}")
  add_dependencies("${generate}" "${check}")
  add_dependencies("${target}" "${generate}")

  _quennate_exceptions_on(exceptions_on)
  target_sources("${target}" PRIVATE "${unit_source}" "${unit_header}")
  set_source_files_properties("${unit_source}" TARGET_DIRECTORY "${target}"
                              PROPERTIES COMPILE_OPTIONS "${exceptions_on}")
  if(raw_files)
    _quennate_data_object("${target}" "${stem}" "${generate}" ${raw_files})
  endif()
  if(runtime)
    _quennate_link_runtime("${target}" "${runtime}")
  endif()
  # A library's public header may use the unit's types, so its consumers
  # see the unit's header too, at C++17 as it needs; a program's stays its own.
  get_target_property(type "${target}" TYPE)
  if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
    set(scope PUBLIC)
  else()
    set(scope PRIVATE)
  endif()
  target_include_directories("${target}" ${scope} "$<BUILD_INTERFACE:${outdir}>")
  # The unit's runtime needs <filesystem>; some compilers still default to C++14.
  target_compile_features("${target}" ${scope} cxx_std_17)
endfunction()
