# _digestkit: message digests, HMAC and key derivation over OpenSSL's libcrypto.
# INTERNAL: the digest-name table uses the interpreter's internal hash table.
# The HMAC_* calls are deprecated in OpenSSL 3.0 but present: silence the warnings only.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
ext_module(NAME _digestkit
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/_digestkitmodule.cpp
           LIBS OpenSSL::Crypto
           DEFINES OPENSSL_SUPPRESS_DEPRECATED
           INTERNAL)
