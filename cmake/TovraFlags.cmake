# One interface target that every project target links: language level, warnings and Qt's
# stricter string and connect checks.
add_library(tovra_flags INTERFACE)
target_compile_features(tovra_flags INTERFACE cxx_std_20)
target_compile_options(tovra_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror=switch -Wold-style-cast -Wno-missing-field-initializers)
target_compile_definitions(tovra_flags INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS
  QT_NO_URL_CAST_FROM_STRING)
# Sanitizers: AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer. UBSan's checks
# stay recoverable so that a suppression file can leave out third-party reports; the tests run
# with halt_on_error (tests/CMakeLists.txt), so the first other report stops them. The
# instrumentation hides the flow of values from g++ 12, which then reports "may be used
# uninitialized" inside Qt's headers (a QString in a std::variant); the normal build keeps that
# warning. Reports need file and line only: line tables (-g1). -O1 keeps the instrumented code fast
# enough for the suite and compiles in about half the time of -O2. Every automatic variable
# that the code leaves uninitialised starts with a pattern of 0xFE bytes
# (-ftrivial-auto-var-init=pattern) instead of what the stack held: a pointer read from one
# points nowhere, a count is huge, a struct handed to a library uninitialised fails the same way
# on every machine instead of now and then.
if(TOVRA_SANITIZE)
  target_compile_options(tovra_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -ftrivial-auto-var-init=pattern -Wno-maybe-uninitialized -g1 -O1)
  target_link_options(tovra_flags INTERFACE -fsanitize=address,undefined)
endif()
# Under the sanitizers the libraries may be compiled with less optimisation too (CI: -O0, half the
# compile time of -O1). Only the libraries whose work runs in real time keep the -O1 above: the
# platform layer (capture, the sound server, the speaker spectra) and the audio path (gate,
# recorder, engines), which must keep pace with the sound their tests play. Empty: -O1 for all.
set(TOVRA_SANITIZE_OPTIMIZATION "" CACHE STRING "Optimisation of the libraries other than platform and audio under the sanitizers (-O0; empty: -O1)")
set(tovra_sanitize_light_targets tovra_core tovra_records tovra_models tovra_llm tovra_assist tovra_calendar tovra_session
                                 tovra_widgets tovra_views tovra_settings_ui tovra_shell)
if(TOVRA_SANITIZE AND TOVRA_SANITIZE_OPTIMIZATION)
  target_compile_options(tovra_flags INTERFACE
    "$<$<IN_LIST:$<TARGET_PROPERTY:NAME>,${tovra_sanitize_light_targets}>:${TOVRA_SANITIZE_OPTIMIZATION}>")
endif()
# The tests' own code (the test programs: targets with TOVRA_TEST_CODE set) may be compiled with
# less optimisation than the libraries it tests: it runs little, and most of the build's compile
# time is spent on it. CI compiles it with -O0 in both builds (under the sanitizers that halves
# the compile time of the tests; the instrumentation is the same). The servers and helpers of
# tests/support keep the build's optimisation: a flood has to outrun its client. Empty: what the
# build type gives.
set(TOVRA_TEST_OPTIMIZATION "" CACHE STRING "Optimisation of the tests' own code (-O0, -O1, ...; empty: as the build type)")
if(TOVRA_TEST_OPTIMIZATION)
  target_compile_options(tovra_flags INTERFACE
                         $<$<BOOL:$<TARGET_PROPERTY:TOVRA_TEST_CODE>>:${TOVRA_TEST_OPTIMIZATION}>)
endif()
# The benchmarks' own code (targets with TOVRA_BENCH_CODE set) likewise: CI builds the benchmarks
# only to see that they still build and never runs them, so it compiles them with -O0. Their
# figures come from a build with the build type's optimisation (empty here).
set(TOVRA_BENCH_OPTIMIZATION "" CACHE STRING "Optimisation of the benchmarks' own code (empty: as the build type)")
if(TOVRA_BENCH_OPTIMIZATION)
  target_compile_options(tovra_flags INTERFACE
                         $<$<BOOL:$<TARGET_PROPERTY:TOVRA_BENCH_CODE>>:${TOVRA_BENCH_OPTIMIZATION}>)
endif()
# No target runs CMake's AUTOMOC (off, CMake's default): the meta-object code of a target's
# Q_OBJECT classes is made by tovra_moc_own_files (cmake/TovraBuildSpeed.cmake), which every
# folder calls for its targets.
