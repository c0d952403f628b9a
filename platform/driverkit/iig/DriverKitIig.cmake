# The stand-in's interface generator, run on a target's .iig files.
# Debian's python3 (scripts/setup.sh) unless another is asked for.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Kept in the cache: the generator runs from other directories' targets.
set(VQX_IIG_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
set(VQX_IIG_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/iig.py CACHE INTERNAL "")

# vqx_add_iig(<target> <file.iig>...): generates <Name>.h and <Name>.iig.cpp
# for each file into the target's binary folder under generated/, compiles the
# sources into the target and puts the headers on its include path, so that
# code includes "<Name>.h" as on the platform.
function(vqx_add_iig target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  foreach(iig IN LISTS ARGN)
    get_filename_component(input ${iig} ABSOLUTE)
    get_filename_component(name ${iig} NAME_WE)
    add_custom_command(
      OUTPUT ${out_dir}/${name}.h ${out_dir}/${name}.iig.cpp
      COMMAND ${VQX_IIG_PYTHON} ${VQX_IIG_GENERATOR}
              --header ${out_dir}/${name}.h --source ${out_dir}/${name}.iig.cpp ${input}
      DEPENDS ${input} ${VQX_IIG_GENERATOR}
      COMMENT "Generating ${name}.h from ${name}.iig"
      VERBATIM)
    target_sources(${target} PRIVATE ${out_dir}/${name}.h ${out_dir}/${name}.iig.cpp)
  endforeach()
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
