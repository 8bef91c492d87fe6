# Development key material for a fresh clone: generated once per build tree
# with the openssl CLI and never committed. Tests sign their fixtures with the
# development signing key, and their own HTTPS servers use the development
# listener identity, whatever identity the agent is built with.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VEL_DEVKEYS_DIR "${CMAKE_BINARY_DIR}/devkeys")

function(vel_openssl)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} ${ARGN}
                  WORKING_DIRECTORY "${VEL_DEVKEYS_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
  set(vel_openssl_output "${out}" PARENT_SCOPE)
endfunction()

# cmake/PrivateBuildTree.cmake has made the folder private before any key is
# written here, and mended it in trees made before.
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

# The development CA may sign only for this machine's loopback listener, so
# whoever trusts it, or gets hold of its key, trusts it for no other site.
set(dev_ca_is_constrained FALSE)
if(EXISTS "${VEL_DEVKEYS_DIR}/velmarion.pem" AND EXISTS "${VEL_DEVKEYS_DIR}/ca.pem")
  vel_openssl(x509 -in ca.pem -noout -ext nameConstraints)
  if(vel_openssl_output MATCHES "Permitted")
    set(dev_ca_is_constrained TRUE)
  endif()
endif()
if(NOT dev_ca_is_constrained)
  message(STATUS "Generating development CA and listener certificate")
  file(WRITE "${VEL_DEVKEYS_DIR}/devca.cnf" "[req]
distinguished_name = subject
[subject]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
")
  vel_openssl(req -x509 -config devca.cnf -extensions ca -newkey rsa:2048 -nodes -days 3650
              -subj "/CN=Velmarion Development CA" -keyout ca-key.pem -out ca.pem)
  vel_openssl(req -config devca.cnf -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1"
              -keyout server-key.pem -out server.csr)
  vel_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650
              -extfile devca.cnf -extensions server -out server.pem)
  file(READ "${VEL_DEVKEYS_DIR}/server-key.pem" key)
  file(READ "${VEL_DEVKEYS_DIR}/server.pem" cert)
  file(READ "${VEL_DEVKEYS_DIR}/ca.pem" ca)
  file(WRITE "${VEL_DEVKEYS_DIR}/velmarion.pem" "${key}${cert}${ca}")
endif()
foreach(private signing-private.pem ca-key.pem server-key.pem velmarion.pem)
  if(EXISTS "${VEL_DEVKEYS_DIR}/${private}")
    execute_process(COMMAND chmod 600 "${VEL_DEVKEYS_DIR}/${private}")
  endif()
endforeach()

if(VELMARION_TLS_IDENTITY STREQUAL "")
  set(VEL_TLS_IDENTITY_FILE "${VEL_DEVKEYS_DIR}/velmarion.pem")
else()
  set(VEL_TLS_IDENTITY_FILE "${VELMARION_TLS_IDENTITY}")
endif()
