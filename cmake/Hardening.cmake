# Compiler and linker protections for every target of the build: Debian's hardening
# (dpkg-buildflags with hardening=+all) and the OpenSSF compiler options for C++, each
# flag only where the toolchain takes it. The sanitizer and fuzz builds go without:
# fortification and their instrumentation get in each other's way.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(ENV_ENCRYPTOR_HARDENED ON)
# Position-independent code everywhere; the tool's own link chooses -pie or -static-pie.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Each flag (or group of flags that only work together) is added where it compiles.
function(harden_compile)
  string(MAKE_C_IDENTIFIER "HAVE_CXX${ARGV}" var)
  list(JOIN ARGV " " joined)
  check_cxx_compiler_flag("${joined}" ${var})
  if(${var})
    add_compile_options(${ARGV})
  endif()
endfunction()

function(harden_link flag)
  string(MAKE_C_IDENTIFIER "HAVE_LINK${flag}" var)
  check_linker_flag(CXX "${flag}" ${var})
  if(${var})
    add_link_options("${flag}")
  endif()
endfunction()

harden_compile(-fstack-protector-strong)
harden_compile(-Wformat -Werror=format-security)
# Fortification needs the optimiser (without it glibc warns and does nothing); level 3
# checks sizes known only at run time and needs GCC 12 and glibc 2.34.
if(WIN32)
  set(fortify 2)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  set(fortify 3)
else()
  set(fortify 2)
endif()
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${fortify}>)
add_compile_definitions(_GLIBCXX_ASSERTIONS)

if(WIN32)
  # mingw-w64 takes the stack protector's and the fortified calls' support from libssp,
  # linked statically; DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT are the linker's
  # defaults and are checked on the built .exe.
  harden_link(-fstack-protector-strong)
else()
  harden_compile(-fstack-clash-protection)
  # No -fcf-protection: a program carries the IBT and SHSTK properties only when every
  # object it links has them, and neither the system's start files nor the static Nettle
  # do, so the linked tools could never have CET; the flag would only add instructions.
  harden_link(LINKER:-z,relro)
  harden_link(LINKER:-z,now)
  harden_link(LINKER:-z,noexecstack)
endif()

# A Release build carries no debug sections (the static runtime libraries bring theirs);
# the symbol table stays, so the checks can tell the tool's own functions apart.
add_link_options($<$<CONFIG:Release>:LINKER:--strip-debug>)
