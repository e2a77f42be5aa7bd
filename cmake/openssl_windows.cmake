# OpenSSL 3 for the cross build: Debian's source package (scripts/fetch-sources.sh puts it in
# third_party/src), compiled by the cross compiler as static libraries into a prefix under the
# build folder. Debian ships OpenSSL only as Linux libraries. Gives the imported targets
# `OpenSSL::SSL` and `OpenSSL::Crypto`, as find_package(OpenSSL) does for the native build.
#
# The compile runs here, at configure time, so the imported targets point at files that exist
# and every project target may link them. It runs once per build folder, sources and options,
# and is skipped after that: on two busy cores about seven minutes with nothing in ccache, two
# to three with ccache warm (the objects name no folder, so any clone's build finds them).

set(BF_OPENSSL_SOURCE_DIR "" CACHE PATH
    "OpenSSL 3 sources (Debian's source package); empty: the newest in third_party/src")
set(bf_openssl_source ${BF_OPENSSL_SOURCE_DIR})
if(NOT bf_openssl_source)
  file(GLOB bf_openssl_candidates LIST_DIRECTORIES true
       ${PROJECT_SOURCE_DIR}/third_party/src/openssl-3.*)
  list(FILTER bf_openssl_candidates EXCLUDE REGEX "\\.(tar\\.[a-z]+|asc|dsc)$")
  list(SORT bf_openssl_candidates COMPARE NATURAL)
  list(POP_BACK bf_openssl_candidates bf_openssl_source)
endif()
if(NOT bf_openssl_source OR NOT EXISTS ${bf_openssl_source}/Configure)
  message(FATAL_ERROR "OpenSSL sources not found in third_party/src: run "
                      "scripts/fetch-sources.sh (scripts/install-deps.sh runs it)")
endif()

# Only what the program uses: TLS 1.3 with AES-GCM and ChaCha20-Poly1305, X25519, Ed25519 and
# ECDSA keys, SHA-256, self-signed X.509 certificates. No shared libraries, tests, engines,
# legacy provider, configuration file or older protocol versions; fewer files to compile and
# less that a peer can reach.
set(bf_openssl_options
    no-shared no-tests no-legacy no-engine no-deprecated no-dso no-async
    no-autoload-config no-comp no-ssl3 no-tls1 no-tls1_1 no-dtls no-dgram no-srp no-psk
    no-srtp no-nextprotoneg no-ct no-ocsp no-cms no-cmp no-ts no-rfc3779 no-ui-console)
foreach(algorithm aria bf blake2 camellia cast cmac des dsa dh ec2m idea md4 mdc2 ocb rc2 rc4
                  rmd160 scrypt seed siphash siv sm2 sm3 sm4 whirlpool)
  list(APPEND bf_openssl_options no-${algorithm})
endforeach()

# The compiler and tools by their full names rather than --cross-compile-prefix, which would
# be put in front of a compiler launcher too.
set(bf_openssl_cc ${CMAKE_C_COMPILER})
if(CMAKE_C_COMPILER_LAUNCHER)
  list(JOIN CMAKE_C_COMPILER_LAUNCHER " " bf_openssl_launcher)
  set(bf_openssl_cc "${bf_openssl_launcher} ${CMAKE_C_COMPILER}")
endif()
# OpenSSL's own prefix (/usr/local) is kept and the files are installed under a staging root:
# the prefix's paths are compiled into the libraries, and one that names no build folder keeps
# them out of the programs and lets ccache share the objects between clones.
set(bf_openssl_configure
    ${bf_openssl_source}/Configure mingw64 ${bf_openssl_options} -O2 --libdir=lib
    "CC=${bf_openssl_cc}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}" "RC=${CMAKE_RC_COMPILER}")

# Built again only when the sources (with Debian's revision) or the options change.
set(bf_openssl_prefix ${CMAKE_BINARY_DIR}/openssl)
file(STRINGS ${bf_openssl_source}/debian/changelog bf_openssl_revision LIMIT_COUNT 1)
string(SHA256 bf_openssl_stamp "${bf_openssl_revision};${bf_openssl_configure}")
set(bf_openssl_stamp_file ${bf_openssl_prefix}/brackenfly-build-stamp)
set(bf_openssl_built "")
if(EXISTS ${bf_openssl_stamp_file})
  file(READ ${bf_openssl_stamp_file} bf_openssl_built)
endif()

if(NOT bf_openssl_built STREQUAL bf_openssl_stamp)
  set(work ${CMAKE_BINARY_DIR}/openssl-build)
  set(log ${work}.log)
  file(REMOVE_RECURSE ${work} ${bf_openssl_prefix})
  file(MAKE_DIRECTORY ${work})
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  message(STATUS "Building OpenSSL from ${bf_openssl_source} (log: ${log})")
  string(TIMESTAMP started "%s")
  foreach(step configure build install)
    if(step STREQUAL "configure")
      set(command perl ${bf_openssl_configure})
    elseif(step STREQUAL "build")
      set(command make -j${jobs} build_libs)
    else()
      set(command make install_dev DESTDIR=${work}/root)
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY ${work} OUTPUT_FILE ${log}.${step}
                    ERROR_FILE ${log}.${step} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "OpenSSL ${step} failed (${result}); see ${log}.${step}")
    endif()
  endforeach()
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")
  message(STATUS "Built OpenSSL in ${seconds} s")
  file(RENAME ${work}/root/usr/local ${bf_openssl_prefix})
  file(REMOVE_RECURSE ${work})
  # The licence travels with the libraries it covers (scripts/build-windows.sh puts it in the
  # zip).
  file(COPY_FILE ${bf_openssl_source}/LICENSE.txt ${bf_openssl_prefix}/LICENSE.txt)
  file(WRITE ${bf_openssl_stamp_file} ${bf_openssl_stamp})
endif()

# The system libraries OpenSSL's mingw64 configuration links: Winsock, GDI and CryptoAPI.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${bf_openssl_prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${bf_openssl_prefix}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${bf_openssl_prefix}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${bf_openssl_prefix}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
