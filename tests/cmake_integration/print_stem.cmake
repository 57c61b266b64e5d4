# cmake -DINPUT=<path> -P print_stem.cmake: prints (on standard error) the
# stem quennate_add_unit derives for INPUT, empty when there is none.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/quennate_add_unit.cmake")
_quennate_stem_of("${INPUT}" stem)
message("${stem}")
