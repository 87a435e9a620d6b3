# Signs one Windows program in place (see signing.cmake):
#   cmake -DTOOL=osslsigncode -DFILE=x.exe -DCERT=... [-DKEY=...] -DNAME=... -DURL=...
#         [-DTIMESTAMP=...] -P sign_file.cmake
# The password, if the build has one in QEL_SIGN_PASSWORD, reaches
# osslsigncode in a file only this user can read, removed again at once.
foreach(_var IN ITEMS TOOL FILE CERT NAME URL)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "sign_file.cmake: -D${_var}= is missing")
  endif()
endforeach()

set(_args sign -h sha256 -n "${NAME}" -i "${URL}")
if(KEY)
  list(APPEND _args -certs "${CERT}" -key "${KEY}")
else()
  list(APPEND _args -pkcs12 "${CERT}")
endif()
if(TIMESTAMP)
  list(APPEND _args -ts "${TIMESTAMP}")
endif()

set(_private "")
if(DEFINED ENV{QEL_SIGN_PASSWORD})
  string(RANDOM LENGTH 12 _tag)
  get_filename_component(_dir "${FILE}" DIRECTORY)
  set(_private "${_dir}/.sign-${_tag}")
  # The folder is closed to others before the password goes into it.
  file(MAKE_DIRECTORY "${_private}")
  file(CHMOD "${_private}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${_private}/password" "$ENV{QEL_SIGN_PASSWORD}")
  list(APPEND _args -readpass "${_private}/password")
endif()

set(_signed "${FILE}.signed")
file(REMOVE "${_signed}")
execute_process(COMMAND "${TOOL}" ${_args} -in "${FILE}" -out "${_signed}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_private)
  file(REMOVE_RECURSE "${_private}")
endif()
if(NOT _rc EQUAL 0)
  file(REMOVE "${_signed}")
  message(FATAL_ERROR "Signing ${FILE} failed (${_rc}):\n${_out}")
endif()
file(RENAME "${_signed}" "${FILE}")
message(STATUS "Signed ${FILE}")
