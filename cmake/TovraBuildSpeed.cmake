# How the build is made fast enough for a small machine with a cold compiler cache:
# - the folders' libraries are shared libraries in lib/, so that the ~100 test programs link
#   against one copy instead of each taking static copies of everything before them (the program
#   installs them under lib/tovra and finds them by a relative run path);
# - mold links, when it is installed (Debian's package; scripts/install-deps.sh installs it);
# - TOVRA_DEBUG_INFO chooses how much debug information the compiler writes;
# - precompiled Qt and standard headers for each library of ours;
# - one precompiled header for all the test programs (and one for the benchmarks) that use the same
#   Qt modules: a program of one or two files would spend more on making its own (GCC's are over
#   100 MB) than it saves, but loading a shared one costs a fraction of parsing Qt's headers;
# - or, with TOVRA_UNITY_BUILD (CI), each library compiled in batches of its files, which parse
#   the headers once per batch and need no precompiled header. A change then recompiles its whole
#   batch, so a working copy keeps the file-by-file build, which also finds a file that forgot an
#   include.
set(BUILD_SHARED_LIBS ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib/tovra")

find_program(TOVRA_MOLD mold)
if(TOVRA_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

# full: what the build type gives (RelWithDebInfo: -g); lines: line tables only (-g1), enough for
# backtraces with file and line; none: no debug information (-g0). The last -g option wins.
set(TOVRA_DEBUG_INFO full CACHE STRING "Debug information: full, lines or none")
set_property(CACHE TOVRA_DEBUG_INFO PROPERTY STRINGS full lines none)
if(TOVRA_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(TOVRA_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT TOVRA_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TOVRA_DEBUG_INFO must be full, lines or none, not '${TOVRA_DEBUG_INFO}'")
endif()

option(TOVRA_PRECOMPILED_HEADERS "Precompile Qt's and the standard library's headers" ON)
option(TOVRA_UNITY_BUILD "Compile each library in batches of files instead of precompiling headers" OFF)

set(tovra_pch_standard <algorithm> <chrono> <coroutine> <functional> <memory> <optional> <utility> <variant>
                       <vector>)
set(tovra_pch_Core <QtCore/QObject> <QtCore/QString> <QtCore/QList> <QtCore/QHash> <QtCore/QVariant>
                   <QtCore/QByteArray> <QtCore/QDateTime> <QtCore/QDir> <QtCore/QFile> <QtCore/QJsonArray>
                   <QtCore/QJsonDocument> <QtCore/QJsonObject> <QtCore/QPointer> <QtCore/QTimer> <QtCore/QUrl>
                   <QtCore/QThreadPool> <QtCore/QRegularExpression>)
set(tovra_pch_Network <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply> <QtNetwork/QNetworkRequest>)
set(tovra_pch_DBus <QtDBus/QDBusConnection> <QtDBus/QDBusMessage>)
set(tovra_pch_Gui <QtGui/QColor> <QtGui/QFont> <QtGui/QFontMetrics> <QtGui/QIcon> <QtGui/QPainter>
                  <QtGui/QPalette> <QtGui/QPixmap>)
set(tovra_pch_Widgets <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QLabel> <QtWidgets/QPushButton>
                      <QtWidgets/QBoxLayout> <QtWidgets/QLineEdit> <QtWidgets/QScrollArea>)
set(tovra_pch_Multimedia <QtMultimedia/QMediaPlayer>)
set(tovra_pch_Test <QtTest/QTest> <QtTest/QSignalSpy>)
# The modules each one brings with it.
set(tovra_pch_implies_Widgets Gui)
set(tovra_pch_implies_Multimedia Gui Network)

# The outside libraries whose compile options and definitions target's compilation sees: the Qt
# modules (as Core, Widgets, ...) and the other imported targets (as PkgConfig::LIBSECRET) that it
# links and that the libraries it links pass on, sorted.
function(tovra_outside_libraries target out)
  set(seen)
  set(found Core)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "^Qt6::(.+)$")
      list(APPEND found ${CMAKE_MATCH_1} ${tovra_pch_implies_${CMAKE_MATCH_1}})
      continue()
    endif()
    if(current MATCHES "::")
      list(APPEND found ${current})
      continue()
    endif()
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    elseif(TARGET ${current} AND current MATCHES "^tovra")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      continue()
    endif()
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tovra_pch_headers modules out)
  set(headers ${tovra_pch_standard})
  foreach(module IN LISTS modules)
    list(APPEND headers ${tovra_pch_${module}})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# A library of ours: batches of files, or its own precompiled header. Call after its
# target_link_libraries.
function(tovra_speed_up_library target)
  if(TOVRA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A class of one file that uses a type of another file's anonymous namespace is no fault
    # when the two only meet in a batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    return()
  endif()
  if(NOT TOVRA_PRECOMPILED_HEADERS)
    return()
  endif()
  tovra_outside_libraries(${target} outside)
  tovra_pch_headers("${outside}" headers)
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# A program of the tests (KIND TEST) or the benchmarks (BENCH): a precompiled header shared with
# every other program of its kind that sees the same outside libraries. It is made once, by a
# program of its own that compiles nothing else (tovra_pch_<kind>_<key>), with the options and
# definitions those libraries pass on (glib's -pthread defines _REENTRANT: a header made without it
# would be refused), and reused by each program. Call after the program's target_link_libraries.
function(tovra_share_precompiled_header target kind)
  if(NOT TOVRA_PRECOMPILED_HEADERS)
    return()
  endif()
  tovra_outside_libraries(${target} outside)
  set(modules)
  set(options)
  set(definitions)
  foreach(library IN LISTS outside)
    if(library MATCHES "::")
      get_target_property(library_options ${library} INTERFACE_COMPILE_OPTIONS)
      get_target_property(library_definitions ${library} INTERFACE_COMPILE_DEFINITIONS)
      if(library_options)
        list(APPEND options ${library_options})
      endif()
      if(library_definitions)
        list(APPEND definitions ${library_definitions})
      endif()
    else()
      list(APPEND modules ${library})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(REMOVE_DUPLICATES definitions)
  list(JOIN modules "_" key)
  if(options OR definitions)
    string(MD5 digest "${options};${definitions}")
    string(SUBSTRING ${digest} 0 8 digest)
    string(APPEND key "_${digest}")
  endif()
  string(TOLOWER "tovra_pch_${kind}_${key}" maker)
  if(NOT TARGET ${maker})
    set(source ${PROJECT_BINARY_DIR}/precompiled/${maker}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(${maker} ${source})
    set_target_properties(${maker} PROPERTIES TOVRA_${kind}_CODE ON)
    list(TRANSFORM modules PREPEND Qt6:: OUTPUT_VARIABLE qt_targets)
    target_link_libraries(${maker} PRIVATE tovra_flags ${qt_targets})
    target_compile_options(${maker} PRIVATE ${options})
    target_compile_definitions(${maker} PRIVATE ${definitions})
    tovra_pch_headers("${modules}" headers)
    target_precompile_headers(${maker} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${maker})
endfunction()

# A target's meta-object code, made without CMake's AUTOMOC. AUTOMOC hands moc the target's
# include paths, and moc then reads every Qt header the file includes: 2 to 4 s of CPU for each
# test program and several minutes for a library of widgets, in every build, a cached one too. The
# classes are declared in our own files and moc needs nothing else from them (without the include
# paths it writes the same code), so each source that declares a Q_OBJECT class gets a moc of its
# own: a .cpp its "<name>.moc", which it includes; a header (listed, or beside a listed .cpp of
# its name) its moc_<name>.cpp, compiled with the target. ONE_UNIT (the libraries): the headers'
# mocs are compiled together in one file, mocs.cpp, as AUTOMOC does, instead of one compilation
# each. Call after the target's sources are all listed, in the folder that makes the target.
# Qt's qt_wrap_cpp could make the headers' mocs only (a .cpp's moc is included by the .cpp, and
# the libraries' are compiled together), at the same build time, with option files written at
# configure time: one rule for both kinds stays simpler.
function(tovra_moc_own_files target)
  cmake_parse_arguments(ARG "ONE_UNIT" "" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_moc)
  get_target_property(sources ${target} SOURCES)
  # As AUTOMOC does, a listed .cpp brings the header of its name beside it.
  set(paths)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND paths ${path})
    if(path MATCHES "^(.*)\\.cpp$" AND EXISTS ${CMAKE_MATCH_1}.h)
      list(APPEND paths ${CMAKE_MATCH_1}.h)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES paths)
  set(header_mocs)
  set(includes)
  foreach(path IN LISTS paths)
    if(NOT path MATCHES "\\.(cpp|h)$" OR NOT EXISTS ${path})
      continue()
    endif()
    file(STRINGS ${path} declares REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
    if(NOT declares)
      continue()
    endif()
    get_filename_component(base ${path} NAME_WE)
    if(path MATCHES "\\.cpp$")
      # Included by its source as "<name>.moc", found through the folder's include path.
      set(output ${dir}/${base}.moc)
      if(output IN_LIST includes)
        message(FATAL_ERROR "${target}: two sources named ${base}.cpp declare classes for moc")
      endif()
      list(APPEND includes ${output})
    else()
      # In the header's own sub-folder, so that equal names in two folders stay apart; a header
      # from another folder (tests/support) beside the others.
      file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${path})
      get_filename_component(subdir ${relative} DIRECTORY)
      if(subdir AND NOT subdir MATCHES "^\\.\\.")
        set(output ${dir}/${subdir}/moc_${base}.cpp)
      else()
        set(output ${dir}/moc_${base}.cpp)
      endif()
      list(APPEND header_mocs ${output})
    endif()
    add_custom_command(OUTPUT ${output}
                       COMMAND Qt6::moc ${path} -o ${output}
                       DEPENDS ${path} Qt6::moc
                       COMMENT "moc ${target}: ${base}"
                       VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
  if(ARG_ONE_UNIT AND header_mocs)
    set_source_files_properties(${header_mocs} PROPERTIES HEADER_FILE_ONLY ON)
    set(unit "// Generated: the meta-object code of ${target}'s headers, compiled together.\n")
    foreach(output IN LISTS header_mocs)
      # Relative, so that the file is the same in every checkout (and the compiler cache's).
      file(RELATIVE_PATH included ${dir} ${output})
      string(APPEND unit "#include \"${included}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/mocs.cpp CONTENT "${unit}" @ONLY)
    target_sources(${target} PRIVATE ${dir}/mocs.cpp)
    set_source_files_properties(${dir}/mocs.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                OBJECT_DEPENDS "${header_mocs}")
  endif()
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# tovra_moc_own_files for every program of the calling folder. Call at its end.
function(tovra_moc_own_files_of_programs)
  get_property(programs DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(program IN LISTS programs)
    get_target_property(type ${program} TYPE)
    if(type STREQUAL "EXECUTABLE")
      tovra_moc_own_files(${program})
    endif()
  endforeach()
endfunction()

# Qt Test gives every program that links it the absolute paths of its source and build folders
# (QT_TESTCASE_SOURCEDIR, QT_TESTCASE_BUILDDIR), which only QFINDTESTDATA reads; no test of ours
# does. With them no test program's compilation is the same in two checkouts, so a compiler cache
# filled by another clone misses every test. Call after finding Qt's Test module.
function(tovra_drop_test_folder_definitions)
  get_target_property(definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "^QT_TESTCASE_(SOURCE|BUILD)DIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${definitions}")
endfunction()
