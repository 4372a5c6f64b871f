# The build order of the folders under src/ and their levels: a folder uses only the folders of
# lower levels, so folders of one level (records and platform, audio and llm, assist and calendar,
# views and settings_ui) do not use each other. widgets, right below views and settings_ui, holds
# what both draw with. The include_order test checks the includes against the same order;
# tovra_check_links checks the link graph.
set(TOVRA_MODULE_LEVELS
  core 0 records 1 platform 1 models 2 audio 3 llm 3 assist 4 calendar 4 session 5 widgets 6 views 7
  settings_ui 7 shell 8)
# The libraries whose folder is not src/<name>, each with its folder under src/: the session
# records (the only users of SQLite and simdjson) sit inside core's folder but are a library of
# their own, after core. Their tests are core's (tests/core), which may use both.
set(TOVRA_MODULE_FOLDERS records core/records)

# The value that follows key in a list of pairs (key value key value ...), or fallback.
function(tovra_paired_value pairs key fallback out)
  set(value "${fallback}")
  list(FIND ${pairs} "${key}" index)
  if(index GREATER_EQUAL 0)
    math(EXPR next "${index} + 1")
    list(GET ${pairs} ${next} value)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The folder under src/ of a library of the build order.
function(tovra_module_folder module out)
  tovra_paired_value(TOVRA_MODULE_FOLDERS ${module} ${module} folder)
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The level of a folder, or "" when the name is not one of the folders.
function(tovra_module_level module out)
  tovra_paired_value(TOVRA_MODULE_LEVELS ${module} "" level)
  set(${out} "${level}" PARENT_SCOPE)
endfunction()

# Stops the configuration when target, which belongs to the folder module, links the library of a
# folder that is not before it. OWN: the target may also link its own folder's library and those
# whose folder lies inside its own (a test, the program).
function(tovra_check_links target module)
  cmake_parse_arguments(ARG "OWN" "" "" ${ARGN})
  tovra_module_level(${module} level)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(level STREQUAL "" OR NOT libraries)
    return()
  endif()
  foreach(library IN LISTS libraries)
    if(NOT library MATCHES "^tovra_(.+)$")
      continue()
    endif()
    set(other ${CMAKE_MATCH_1})
    tovra_module_level(${other} other_level)
    if(other_level STREQUAL "")
      continue() # not a folder's library (tovra_flags, tovra_test_support)
    endif()
    tovra_module_folder(${other} other_folder)
    if(other_level LESS level OR (ARG_OWN AND (other STREQUAL module OR other_folder MATCHES "^${module}/")))
      continue()
    endif()
    message(FATAL_ERROR "${target} (in ${module}) links ${library}, but ${other} is not before ${module} in the "
                        "build order (cmake/TovraModules.cmake)")
  endforeach()
endfunction()
