# TLS for the HTTP listener: OpenSSL for tarvo_web, and the installation's own certificate.
target_link_libraries(tarvo_web PUBLIC OpenSSL::SSL OpenSSL::Crypto)

# The key is encrypted with the default of the key password setting ([tls] keypwd).
set(TARVO_DEFAULT_KEY_PASSWORD "plankwhistlefogs" CACHE STRING
    "Password of the private key made for a new installation")

# Each installation gets a key pair of its own, made here when dist/ lacks one (an existing pair
# is never replaced); none is kept in the repository. The program makes the same pair at start
# when the files are missing (EnsureDefaultCertificate).
find_program(TARVO_OPENSSL_CLI openssl REQUIRED)
add_custom_command(
  OUTPUT ${TARVO_DIST_DIR}/default.crt ${TARVO_DIST_DIR}/default.key
  COMMAND ${TARVO_OPENSSL_CLI} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
          -keyout default.key.tmp -out default.crt.tmp -days 3650 -subj /CN=localhost
          -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
          -passout pass:${TARVO_DEFAULT_KEY_PASSWORD}
  COMMAND chmod 600 default.key.tmp
  COMMAND ${CMAKE_COMMAND} -E rename default.key.tmp default.key
  COMMAND ${CMAKE_COMMAND} -E rename default.crt.tmp default.crt
  WORKING_DIRECTORY ${TARVO_DIST_DIR}
  COMMENT "Making the installation's TLS certificate and key"
  VERBATIM)
add_custom_target(tarvo_default_certificate ALL
                  DEPENDS ${TARVO_DIST_DIR}/default.crt ${TARVO_DIST_DIR}/default.key)
