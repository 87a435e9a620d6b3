# Fails the configure when a source file reaches past its layer:
#   - only src/http/ includes Asio or Beast;
#   - only src/platform/ includes the operating system's own headers;
#   - src/core/ includes nothing of the layers above it, and src/platform/
#     and src/http/ nothing of src/launcher/ (nor http of platform).
# Text rules on #include lines: cheap, and what a reviewer would check.
set(_os_headers "windows\\.h|winsock2\\.h|ws2tcpip\\.h|iphlpapi\\.h|shlobj\\.h|objbase\\.h|bcrypt\\.h|unistd\\.h|fcntl\\.h|spawn\\.h|signal\\.h|dirent\\.h|ifaddrs\\.h|netdb\\.h|termios\\.h|pwd\\.h|sys/[a-z_]+\\.h|arpa/[a-z_]+\\.h|netinet/[a-z_]+\\.h|net/[a-z_]+\\.h")
file(GLOB_RECURSE _layer_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
set(_layer_faults "")
foreach(_file ${_layer_sources})
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/${_file} _includes REGEX "^[ \t]*#[ \t]*include")
  string(REGEX MATCH "^[a-z]+" _layer ${_file})
  foreach(_line ${_includes})
    if(_line MATCHES "boost/(asio|beast)" AND NOT _layer STREQUAL "http")
      list(APPEND _layer_faults "${_file}: Asio/Beast outside src/http: ${_line}")
    endif()
    if(_line MATCHES "<(${_os_headers})>" AND NOT _layer STREQUAL "platform")
      list(APPEND _layer_faults "${_file}: an OS header outside src/platform: ${_line}")
    endif()
    if(_layer STREQUAL "core" AND _line MATCHES "\"(platform|http|launcher)/")
      list(APPEND _layer_faults "${_file}: core depends on a layer above it: ${_line}")
    endif()
    if(_layer MATCHES "^(platform|http)$" AND _line MATCHES "\"launcher/")
      list(APPEND _layer_faults "${_file}: ${_layer} depends on the launcher: ${_line}")
    endif()
    if(_layer STREQUAL "http" AND _line MATCHES "\"platform/")
      list(APPEND _layer_faults "${_file}: http depends on platform: ${_line}")
    endif()
  endforeach()
endforeach()
if(_layer_faults)
  list(JOIN _layer_faults "\n  " _text)
  message(FATAL_ERROR "Layering broken:\n  ${_text}")
endif()
