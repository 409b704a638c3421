# cmake -DROOT=<dir> -DDIRS=<a,b,...> -P NoParentIncludes.cmake
# Fails, naming every file and line, when a C or C++ file below ROOT/<each of DIRS> includes a
# header through "../". Headers are included by their full path from src/, so a file reads the
# same wherever it sits and moving a folder cannot silently pick up another header.
if(NOT ROOT OR NOT DIRS)
  message(FATAL_ERROR "usage: cmake -DROOT=<dir> -DDIRS=<a,b,...> -P NoParentIncludes.cmake")
endif()

string(REPLACE "," ";" dirs "${DIRS}")
set(patterns "")
foreach(dir IN LISTS dirs)
  foreach(ext IN ITEMS c cc cpp cxx h hh hpp inc ipp)
    list(APPEND patterns "${ROOT}/${dir}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false ${patterns})
# Installed packages (the npm tools of the benchmarks) are not ours.
list(FILTER files EXCLUDE REGEX "/node_modules/")
list(SORT files)

set(include_up "(^|\n)[ \t]*#[ \t]*include[ \t]*\"\\.\\./[^\n]*")
set(found "")
foreach(file IN LISTS files)
  file(READ "${file}" text)
  file(RELATIVE_PATH shown "${ROOT}" "${file}")
  # Each match is cut off with the text before it, so the next search starts after it.
  set(line 1)
  while(text MATCHES "${include_up}")
    set(match "${CMAKE_MATCH_0}")
    string(FIND "${text}" "${match}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks n)
    math(EXPR line "${line} + ${n}")
    string(REGEX REPLACE "^\n" "" directive "${match}")
    if(NOT match STREQUAL directive)
      math(EXPR line "${line} + 1")
    endif()
    string(STRIP "${directive}" directive)
    string(APPEND found "  ${shown}:${line}: ${directive}\n")
    string(LENGTH "${before}${match}" cut)
    string(SUBSTRING "${text}" ${cut} -1 text)
  endwhile()
endforeach()

if(found)
  message(FATAL_ERROR "Include headers by their full path from src/, not through \"../\":\n${found}")
endif()
