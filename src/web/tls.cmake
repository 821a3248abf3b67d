# TLS for the HTTP listener: OpenSSL for tarvo_web, and the installation's own certificate.
target_link_libraries(tarvo_web PUBLIC OpenSSL::SSL OpenSSL::Crypto)

# Each installation gets a local authority and a key pair of its own, made here when dist/
# lacks them (existing files are never replaced) by the same code the program runs at its
# first TLS start; none is kept in the repository. The keys are encrypted with the default of
# the key password setting ([tls] keypwd), which the tool takes from the program's settings.
add_executable(tarvo_make_certificate tools/MakeDefaultCertificate.cpp)
target_link_libraries(tarvo_make_certificate PRIVATE tarvo_web)
add_custom_command(
  OUTPUT ${TARVO_DIST_DIR}/default.crt ${TARVO_DIST_DIR}/default.key
         ${TARVO_DIST_DIR}/localca.crt ${TARVO_DIST_DIR}/localca.key
  COMMAND tarvo_make_certificate ${TARVO_DIST_DIR}
  # Files that were already there are left as they are but count as made now.
  COMMAND ${CMAKE_COMMAND} -E touch_nocreate default.crt default.key localca.crt localca.key
  WORKING_DIRECTORY ${TARVO_DIST_DIR}
  DEPENDS tarvo_make_certificate
  COMMENT "Making the installation's local authority, TLS certificate and key"
  VERBATIM)
add_custom_target(tarvo_default_certificate ALL
                  DEPENDS ${TARVO_DIST_DIR}/default.crt ${TARVO_DIST_DIR}/default.key
                          ${TARVO_DIST_DIR}/localca.crt ${TARVO_DIST_DIR}/localca.key)
