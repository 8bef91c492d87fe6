# Development key material for a fresh clone: generated once per build tree
# with the openssl CLI and never committed. Tests sign their fixtures with the
# development signing key and trust the development CA.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VEL_DEVKEYS_DIR "${CMAKE_BINARY_DIR}/devkeys")

function(vel_openssl)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} ${ARGN}
                  WORKING_DIRECTORY "${VEL_DEVKEYS_DIR}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${VEL_DEVKEYS_DIR}")

if(VELMARION_SIGNING_PUBLIC_KEY STREQUAL "")
  if(NOT EXISTS "${VEL_DEVKEYS_DIR}/signing-public.pem")
    message(STATUS "Generating development signing key")
    vel_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing-private.pem)
    vel_openssl(pkey -in signing-private.pem -pubout -out signing-public.pem)
  endif()
  set(VEL_SIGNING_PUBLIC_KEY_FILE "${VEL_DEVKEYS_DIR}/signing-public.pem")
  set(VEL_SIGNING_PRIVATE_KEY_FILE "${VEL_DEVKEYS_DIR}/signing-private.pem")
else()
  set(VEL_SIGNING_PUBLIC_KEY_FILE "${VELMARION_SIGNING_PUBLIC_KEY}")
  set(VEL_SIGNING_PRIVATE_KEY_FILE "")
endif()

if(VELMARION_TLS_IDENTITY STREQUAL "")
  if(NOT EXISTS "${VEL_DEVKEYS_DIR}/velmarion.pem")
    message(STATUS "Generating development CA and listener certificate")
    file(WRITE "${VEL_DEVKEYS_DIR}/server.ext"
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    vel_openssl(req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Velmarion Development CA"
                -keyout ca-key.pem -out ca.pem)
    vel_openssl(req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server-key.pem -out server.csr)
    vel_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650
                -extfile server.ext -out server.pem)
    file(READ "${VEL_DEVKEYS_DIR}/server-key.pem" key)
    file(READ "${VEL_DEVKEYS_DIR}/server.pem" cert)
    file(READ "${VEL_DEVKEYS_DIR}/ca.pem" ca)
    file(WRITE "${VEL_DEVKEYS_DIR}/velmarion.pem" "${key}${cert}${ca}")
  endif()
  set(VEL_TLS_IDENTITY_FILE "${VEL_DEVKEYS_DIR}/velmarion.pem")
  set(VEL_TLS_CA_FILE "${VEL_DEVKEYS_DIR}/ca.pem")
else()
  set(VEL_TLS_IDENTITY_FILE "${VELMARION_TLS_IDENTITY}")
  set(VEL_TLS_CA_FILE "")
endif()
