# Compiles each public header of a target alone, twice in one unit, against that target's
# own usage requirements: a header that misses an include, lacks a guard or reaches a higher
# layer fails the build. With FORBID (include path prefixes, e.g. boost/), the check also
# fails when a header or a file under the SOURCES folders includes one of them.
function(halvoran_header_check target include_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FORBID;SOURCES")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir} ${include_dir}/*.hpp)
  set(sources)
  foreach(header IN LISTS headers)
    set(source ${CMAKE_BINARY_DIR}/header_check/${target}/${header}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  target_link_libraries(${target}_headers PRIVATE ${target})

  if(arg_FORBID)
    set(dirs ${include_dir} ${arg_SOURCES})
    set(scanned)
    foreach(dir IN LISTS dirs)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.cpp ${dir}/*.h)
      list(APPEND scanned ${files})
    endforeach()
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/forbid_includes.cmake)
    set(stamp ${CMAKE_BINARY_DIR}/header_check/${target}.forbidden_includes)
    list(JOIN dirs "|" dirs_arg)
    list(JOIN arg_FORBID "|" prefixes_arg)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DDIRS=${dirs_arg} -DPREFIXES=${prefixes_arg} -DSTAMP=${stamp}
              -P ${script}
      DEPENDS ${scanned} ${script}
      COMMENT "Checking the includes of ${target}"
      VERBATIM)
    add_custom_target(${target}_forbidden_includes DEPENDS ${stamp})
    add_dependencies(${target}_headers ${target}_forbidden_includes)
  endif()
endfunction()
