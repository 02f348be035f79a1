# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Certificate store and datagram sealing of the station, included by station/CMakeLists.txt.
set(_crypto_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(station_crypto ${_crypto_dir}/cert.cpp ${_crypto_dir}/cipher.cpp)
orva_includes(station_crypto PUBLIC station)
target_link_libraries(station_crypto PUBLIC gcm64 orva_errors PRIVATE OpenSSL::Crypto)

# Test-only CA helpers, for any station test that needs certificates.
add_library(station_test_pki STATIC ${_crypto_dir}/tests/test_pki.cpp)
orva_includes(station_test_pki PUBLIC station)
target_link_libraries(station_test_pki PUBLIC OpenSSL::Crypto)

orva_test(station_crypto_test
  SOURCES ${_crypto_dir}/tests/cert_test.cpp ${_crypto_dir}/tests/cipher_test.cpp
  LIBS station_crypto station_test_pki OpenSSL::Crypto
  LABELS unit)
