# libsodium, the signature check's Ed25519 and BLAKE2b, as target `sodium`.
#
# Linux: Debian's libsodium-dev, its static library, so that a shipped
# program needs no libsodium of the user's (the release's Debian 11 root
# has the package, scripts/build-root).
#
# Windows: the same library compiled here from Debian's source package
# (scripts/fetch-libsodium, version pinned there), and only the files that
# the signature check links: Ed25519's verification, SHA-512 (which it
# uses), BLAKE2b, the base64 decoder, and what those files name (the
# library's core and what its initialisation names).  Every function in a
# section of its own and no unwind tables, so that the link keeps only what
# is called: with unwind tables, each table keeps its whole file.
if(TARGET sodium)
  return()
endif()

if(NOT WIN32)
  find_path(SODIUM_INCLUDE_DIR sodium.h)
  find_library(SODIUM_STATIC_LIBRARY NAMES libsodium.a)
  if(NOT SODIUM_INCLUDE_DIR OR NOT SODIUM_STATIC_LIBRARY)
    message(FATAL_ERROR "no libsodium (sodium.h and libsodium.a): install Debian's libsodium-dev "
                        "(scripts/install-deps libsodium-dev)")
  endif()
  add_library(sodium STATIC IMPORTED GLOBAL)
  set_target_properties(sodium PROPERTIES IMPORTED_LOCATION ${SODIUM_STATIC_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR})
  return()
endif()

set(UPDATER_LIBSODIUM_SOURCE ${PROJECT_BINARY_DIR}/libsodium-source CACHE PATH
    "Debian's libsodium source, unpacked and patched (scripts/fetch-libsodium makes it when missing)")
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-libsodium ${UPDATER_LIBSODIUM_SOURCE}
                RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "no libsodium source in ${UPDATER_LIBSODIUM_SOURCE} (scripts/fetch-libsodium failed)")
endif()
file(READ ${UPDATER_LIBSODIUM_SOURCE}/VERSION UPDATER_LIBSODIUM_VERSION)
string(STRIP "${UPDATER_LIBSODIUM_VERSION}" UPDATER_LIBSODIUM_VERSION)
message(STATUS "libsodium ${UPDATER_LIBSODIUM_VERSION} from Debian's source, in ${UPDATER_LIBSODIUM_SOURCE}")

enable_language(C)
set(sodium_dir ${UPDATER_LIBSODIUM_SOURCE}/src/libsodium)
# The closure of the four calls the check makes, as the linker found it
# (-Wl,--trace over the whole library); a file missing here fails the link
# of the first program that needs it, naming the symbol.
set(sodium_sources
  crypto_sign/ed25519/ref10/open.c
  crypto_sign/ed25519/ref10/sign.c
  crypto_core/ed25519/ref10/ed25519_ref10.c
  crypto_hash/sha512/cp/hash_sha512_cp.c
  crypto_verify/sodium/verify.c
  crypto_generichash/blake2b/ref/generichash_blake2b.c
  crypto_generichash/blake2b/ref/blake2b-ref.c
  crypto_generichash/blake2b/ref/blake2b-compress-ref.c
  sodium/codecs.c
  sodium/core.c
  sodium/runtime.c
  sodium/utils.c
  randombytes/randombytes.c
  randombytes/sysrandom/randombytes_sysrandom.c
  crypto_pwhash/argon2/argon2-core.c
  crypto_pwhash/argon2/argon2-fill-block-ref.c
  crypto_pwhash/argon2/blake2b-long.c
  crypto_onetimeauth/poly1305/onetimeauth_poly1305.c
  crypto_onetimeauth/poly1305/donna/poly1305_donna.c
  crypto_scalarmult/curve25519/scalarmult_curve25519.c
  crypto_scalarmult/curve25519/ref10/x25519_ref10.c
  crypto_stream/chacha20/stream_chacha20.c
  crypto_stream/chacha20/ref/chacha20_ref.c
  crypto_stream/salsa20/stream_salsa20.c
  crypto_stream/salsa20/ref/salsa20_ref.c
  crypto_core/salsa/ref/core_salsa_ref.c
)
list(TRANSFORM sodium_sources PREPEND ${sodium_dir}/)

# version.h as the library's configure writes it for 1.0.18 (its
# configure.ac: library version 10.3), minimal build, beside the header
# it includes, in the unpacked tree.
file(READ ${sodium_dir}/include/sodium/version.h.in sodium_version_h)
string(REPLACE "@VERSION@" "1.0.18" sodium_version_h "${sodium_version_h}")
string(REPLACE "@SODIUM_LIBRARY_VERSION_MAJOR@" "10" sodium_version_h "${sodium_version_h}")
string(REPLACE "@SODIUM_LIBRARY_VERSION_MINOR@" "3" sodium_version_h "${sodium_version_h}")
string(REPLACE "@SODIUM_LIBRARY_MINIMAL_DEF@" "#define SODIUM_LIBRARY_MINIMAL 1" sodium_version_h
       "${sodium_version_h}")
file(CONFIGURE OUTPUT ${sodium_dir}/include/sodium/version.h CONTENT "${sodium_version_h}" @ONLY)

add_library(sodium STATIC ${sodium_sources})
target_include_directories(sodium SYSTEM PUBLIC ${sodium_dir}/include
                           PRIVATE ${sodium_dir}/include/sodium)
# CONFIGURED: the library's own check that a build set its macros; the
# portable code is taken for everything else.
target_compile_definitions(sodium PUBLIC SODIUM_STATIC=1
                           PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1 SODIUM_LIBRARY_MINIMAL=1)
target_compile_options(sodium PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables -w)
set_target_properties(sodium PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
# BLAKE2b's compression, its twelve rounds written out: g++ 12 makes it
# 18,724 bytes at -O2 against 23,400 at -Os (the 32-bit target's register
# pressure over 64-bit words), and the faster too; the hash of every file
# that goes in runs through it.
set_property(SOURCE ${sodium_dir}/crypto_generichash/blake2b/ref/blake2b-compress-ref.c
             APPEND PROPERTY COMPILE_OPTIONS -O2)
target_link_libraries(sodium PUBLIC advapi32)
