# Authenticode signing of the Windows build with osslsigncode: the launcher
# is signed in place right after it is linked (so the setup packs the signed
# file) and the setup right after makensis. Both get a SHA-256 signature
# that names the product and the publisher's web address.
#
# The certificate is either a PEM certificate (chain) with its PEM key in
# QEL_SIGN_KEY, or a PKCS#12 file (.p12/.pfx) with QEL_SIGN_KEY left empty.
# A password for the key or the PKCS#12 file comes from the environment
# variable QEL_SIGN_PASSWORD of the build (not of the configure): it is never
# stored in the cache, written into the build files, or put on a command line.
set(QEL_SIGN_CERT "" CACHE FILEPATH
    "Code-signing certificate: PEM (with QEL_SIGN_KEY) or PKCS#12; empty builds unsigned")
set(QEL_SIGN_KEY "" CACHE FILEPATH "PEM private key of QEL_SIGN_CERT; empty for a PKCS#12 file")
set(QEL_SIGN_URL "" CACHE STRING "Publisher's web address, shown in the signature's description")
set(QEL_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server; empty signs without a time stamp")

set(QEL_SIGNING OFF)
if(QEL_SIGN_CERT)
  find_program(QEL_OSSLSIGNCODE osslsigncode)
  if(NOT QEL_OSSLSIGNCODE)
    message(FATAL_ERROR "QEL_SIGN_CERT is set but osslsigncode was not found (apt-get install osslsigncode, or scripts/install-deps.sh)")
  endif()
  foreach(_file IN ITEMS QEL_SIGN_CERT QEL_SIGN_KEY)
    if(${_file} AND NOT EXISTS ${${_file}})
      message(FATAL_ERROR "${_file} (${${_file}}) does not exist")
    endif()
  endforeach()
  if(NOT QEL_SIGN_URL)
    message(FATAL_ERROR "QEL_SIGN_URL is empty: a signature names the publisher's web address")
  endif()
  set(QEL_SIGNING ON)
  message(STATUS "Signing qel-invoice.exe and the setup with ${QEL_SIGN_CERT}")
else()
  message(STATUS "Not signing: QEL_SIGN_CERT is not set, so qel-invoice.exe and the setup stay unsigned")
endif()

# The command that signs `file` in place, for add_custom_command and
# add_custom_target; empty when signing is off.
function(qel_sign_command out_var file)
  if(NOT QEL_SIGNING)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(${out_var}
      COMMAND ${CMAKE_COMMAND}
              -DTOOL=${QEL_OSSLSIGNCODE}
              -DFILE=${file}
              -DCERT=${QEL_SIGN_CERT}
              -DKEY=${QEL_SIGN_KEY}
              "-DNAME=QEL Invoice"
              -DURL=${QEL_SIGN_URL}
              -DTIMESTAMP=${QEL_SIGN_TIMESTAMP_URL}
              -P ${CMAKE_SOURCE_DIR}/cmake/sign_file.cmake
      PARENT_SCOPE)
endfunction()
