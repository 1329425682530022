# The module-order check: each module may include headers of itself and of the modules listed before it, never
# of one listed after it nor of a folder that is no listed module.
#
#   cmake -DKIV_SRC_DIR=<src> -DKIV_MODULES=<m1,m2,...> [-DKIV_STAMP=<file>] -P check_module_order.cmake
#
# KIV_MODULES is the order of src/CMakeLists.txt, comma-separated (a nested module such as agent/state is named
# by its folder). A file belongs to the module of the deepest module folder (listed, or holding a CMakeLists.txt)
# that holds it; files of no listed module (main.cpp) are not checked. A quoted include is looked up as the compiler does: beside the including file,
# then under the source root; one found in neither (generated or system headers) is left alone. Prints every
# offending include and fails; on success touches KIV_STAMP when given.
cmake_minimum_required(VERSION 3.25)

if(NOT KIV_SRC_DIR OR NOT IS_DIRECTORY "${KIV_SRC_DIR}")
  message(FATAL_ERROR "check_module_order: KIV_SRC_DIR must name the source folder")
endif()
string(REPLACE "," ";" modules "${KIV_MODULES}")
list(LENGTH modules module_count)
if(module_count EQUAL 0)
  message(FATAL_ERROR "check_module_order: KIV_MODULES is empty")
endif()
set(position 0)
foreach(m IN LISTS modules)
  set("order_of_${m}" ${position})
  math(EXPR position "${position} + 1")
endforeach()

# Every folder with a CMakeLists.txt of its own is a module, listed or not (an unlisted one is built by nobody).
file(GLOB_RECURSE module_files RELATIVE "${KIV_SRC_DIR}" "${KIV_SRC_DIR}/*/CMakeLists.txt")
set(folders ${modules})
foreach(mf IN LISTS module_files)
  get_filename_component(mdir "${mf}" DIRECTORY)
  list(APPEND folders "${mdir}")
endforeach()
list(REMOVE_DUPLICATES folders)

# owner_of(<out> <path relative to the source root>): the listed module holding the path; "" when the path lies
# in no module or in one that is not listed.
function(owner_of out path)
  set(best "")
  set(best_len 0)
  foreach(m IN LISTS folders)
    string(LENGTH "${m}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${m}/" AND len GREATER best_len)
      set(best "${m}")
      set(best_len ${len})
    endif()
  endforeach()
  if(NOT DEFINED "order_of_${best}")
    set(best "")
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${KIV_SRC_DIR}" "${KIV_SRC_DIR}/*.cpp" "${KIV_SRC_DIR}/*.hpp" "${KIV_SRC_DIR}/*.cc"
     "${KIV_SRC_DIR}/*.c" "${KIV_SRC_DIR}/*.h" "${KIV_SRC_DIR}/*.inc")
list(SORT files)
set(faults "")
foreach(f IN LISTS files)
  owner_of(own "${f}")
  if(own STREQUAL "")
    continue()
  endif()
  get_filename_component(dir "${f}" DIRECTORY)
  file(STRINGS "${KIV_SRC_DIR}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    if(EXISTS "${KIV_SRC_DIR}/${dir}/${inc}")
      set(found "${dir}/${inc}")
    elseif(EXISTS "${KIV_SRC_DIR}/${inc}")
      set(found "${inc}")
    else()
      continue()
    endif()
    cmake_path(NORMAL_PATH found)
    owner_of(theirs "${found}")
    if(theirs STREQUAL "")
      list(APPEND faults "src/${f}: includes \"${inc}\", which belongs to no module listed in src/CMakeLists.txt")
    elseif(${order_of_${theirs}} GREATER ${order_of_${own}})
      list(APPEND faults
           "src/${f}: includes \"${inc}\" of module ${theirs}, which src/CMakeLists.txt lists after ${own}")
    endif()
  endforeach()
endforeach()

if(faults)
  if(KIV_STAMP)
    file(REMOVE "${KIV_STAMP}")
  endif()
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the module order:\n  ${text}")
endif()
if(KIV_STAMP)
  file(TOUCH "${KIV_STAMP}")
endif()
