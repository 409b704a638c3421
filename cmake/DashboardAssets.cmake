# trawlmate_stage_dashboard(<target> SOURCE <dir> NODE_MODULES <dir> OUT <dir> VENDOR <pairs...>)
# Copies the dashboard files of SOURCE and the front-end library files named by VENDOR
# ("<path under NODE_MODULES>=<path under OUT>" pairs) into OUT at build time, then embeds OUT
# into <target> as the tree "static_resource". The libraries are installed by npm from
# web/package-lock.json (scripts/bootstrap.sh) and never kept in the repository.
function(trawlmate_stage_dashboard target)
  cmake_parse_arguments(ARG "" "SOURCE;NODE_MODULES;OUT" "VENDOR" ${ARGN})
  file(GLOB_RECURSE own LIST_DIRECTORIES false CONFIGURE_DEPENDS "${ARG_SOURCE}/*")
  set(pairs "")
  foreach(f IN LISTS own)
    file(RELATIVE_PATH rel "${ARG_SOURCE}" "${f}")
    list(APPEND pairs "${f}=${rel}")
  endforeach()
  set(missing "")
  foreach(v IN LISTS ARG_VENDOR)
    string(REPLACE "=" ";" parts "${v}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    if(NOT EXISTS "${ARG_NODE_MODULES}/${from}")
      list(APPEND missing "${from}")
    endif()
    list(APPEND pairs "${ARG_NODE_MODULES}/${from}=${to}")
  endforeach()
  if(missing)
    message(FATAL_ERROR "Dashboard libraries missing under ${ARG_NODE_MODULES}: ${missing}\n"
                        "Install them with scripts/bootstrap.sh (npm ci in web/).")
  endif()

  set(staged "")
  foreach(p IN LISTS pairs)
    string(REPLACE "=" ";" parts "${p}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    set(out "${ARG_OUT}/${to}")
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${from}" "${out}"
      DEPENDS "${from}" VERBATIM)
    list(APPEND staged "${out}")
  endforeach()
  target_sources(${target} PRIVATE ${staged})
  set_source_files_properties(${staged} PROPERTIES HEADER_FILE_ONLY TRUE)
  trawlmate_embed(${target} ROOT "${ARG_OUT}" PREFIX static_resource FUNCTION StaticResource
    FILES ${staged})
endfunction()
