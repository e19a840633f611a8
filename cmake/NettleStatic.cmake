# Nettle's AES, linked statically so the tool carries no crypto library dependency.
if(NOT TARGET Nettle::nettle)
  find_path(NETTLE_INCLUDE_DIR nettle/aes.h)
  find_library(NETTLE_STATIC_LIBRARY NAMES libnettle.a)
  if(NOT NETTLE_INCLUDE_DIR OR NOT NETTLE_STATIC_LIBRARY)
    message(FATAL_ERROR "Nettle (static) not found: install the nettle-dev package")
  endif()
  add_library(Nettle::nettle STATIC IMPORTED)
  set_target_properties(Nettle::nettle PROPERTIES
    IMPORTED_LOCATION "${NETTLE_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NETTLE_INCLUDE_DIR}")
endif()
