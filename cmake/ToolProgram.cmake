# One of the project's programs, built the same way for each: on Windows the manifest and
# the version resource from the one project version; a Linux Release program as one
# static position-independent executable; the install rules with its man page.
include(CheckLinkerFlag)
check_linker_flag(CXX -static-pie HAVE_STATIC_PIE)
check_linker_flag(CXX LINKER:-z,pack-relative-relocs HAVE_PACK_RELATIVE_RELOCS)

# The man pages' date: that of the commit (the same in every clone), else the build's
# (SOURCE_DATE_EPOCH where it is set).
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%cs
    OUTPUT_VARIABLE MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT MAN_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  string(TIMESTAMP MAN_DATE "%Y-%m-%d" UTC)
endif()

function(env_tools_program target description)
  if(NOT ENV_ENCRYPTOR_SANITIZE AND NOT ENV_ENCRYPTOR_FUZZ)
    # Small blocks from a fixed buffer (the sanitizers bring their own operator new).
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/system/arena.cpp)
  endif()
  if(WIN32)
    enable_language(RC)
    set(PROGRAM_NAME ${target})
    set(PROGRAM_DESCRIPTION "${description}")
    set(PROGRAM_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${PROGRAM_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES OBJECT_DEPENDS ${PROGRAM_MANIFEST})
  endif()
  if(NOT WIN32 AND NOT ENV_ENCRYPTOR_SANITIZE AND NOT ENV_ENCRYPTOR_FUZZ)
    # No shared library at all (it runs on any x86-64 Linux) and no dynamic linking at
    # start, with relative relocations packed. Other builds link glibc dynamically, as
    # valgrind needs. (-static-libstdc++ and -static-libgcc must not be added to
    # -static-pie: with them the link takes glibc as a shared library again.)
    set(static_pie $<AND:$<CONFIG:Release>,$<BOOL:${HAVE_STATIC_PIE}>>)
    set(dynamic $<NOT:${static_pie}>)
    # Unused sections of the static libraries are dropped: fewer relocations to apply at
    # every start (about a fifth of them), and a smaller file.
    target_link_options(${target} PRIVATE $<${static_pie}:-static-pie> $<${static_pie}:LINKER:--gc-sections>
      $<$<AND:${static_pie},$<BOOL:${HAVE_PACK_RELATIVE_RELOCS}>>:LINKER:-z,pack-relative-relocs>
      $<${dynamic}:-pie> $<${dynamic}:-static-libstdc++> $<${dynamic}:-static-libgcc>)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${target}.1 ${CMAKE_CURRENT_BINARY_DIR}/${target}.1 @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()

# A program of the project: its logic (sources, its declaration app.cpp among them) in the
# library core, which the tests and the fuzz targets link too, and main.cpp alone in the
# program, which links the shipped cipher library. The library links no cipher library of
# its own: the unit tests link the one with test seams. The common rooms come before the
# cipher library in every link, since they call it.
function(env_tools_add_program target core description)
  add_library(${core} STATIC ${ARGN})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${core} PUBLIC env_tools_common PRIVATE project_warnings)
  target_compile_definitions(${core} PRIVATE ENV_TOOLS_VERSION="${PROJECT_VERSION}")
  add_executable(${target} main.cpp ${PROJECT_SOURCE_DIR}/common/cli/terminate.cpp)
  target_link_libraries(${target} PRIVATE ${core} env_tools_common env_cipher project_warnings)
  env_tools_program(${target} "${description}")
endfunction()
