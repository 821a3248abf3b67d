# TLS for the HTTP listener: OpenSSL for tarvo_web.
target_link_libraries(tarvo_web PUBLIC OpenSSL::SSL OpenSSL::Crypto)

# The build makes no certificate or key: each copy of the program makes its own local authority
# and key pair at its first TLS start (EnsureDefaultCertificate), so no two copies share a key.
