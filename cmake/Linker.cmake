# The linker. A build links about ninety programs, most of them test programs that carry the whole core and
# its debug information; lld links such a program three to four times faster than the system's default
# linker (ld.bfd). -DWENDAR_LINKER=<name> picks another one for gcc's -fuse-ld= (mold, gold, bfd); empty keeps
# the compiler's default. A linker that is not installed leaves the default in place, with a note.
set(WENDAR_LINKER "lld" CACHE STRING "Linker passed as -fuse-ld=<name> (lld, mold, gold, bfd; empty: the compiler's default)")
if(WENDAR_LINKER)
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "WENDAR_HAVE_LINKER_${WENDAR_LINKER}" _have_linker)
  check_linker_flag(CXX "-fuse-ld=${WENDAR_LINKER}" ${_have_linker})
  if(${_have_linker})
    add_link_options("-fuse-ld=${WENDAR_LINKER}")
  else()
    message(STATUS "Linker ${WENDAR_LINKER} not found: linking with the compiler's default linker")
  endif()
endif()
