# The LZMA SDK's 7z C decoder, built from the sources the setup script fetched.
# Only the decoder is built; the SDK's own file layer (7zFile.c) is replaced by ours.
set(LZMA_SDK_DIR "${MIRVON_THIRD_PARTY_DIR}/7zip/C" CACHE PATH "LZMA SDK C sources")

if(NOT EXISTS "${LZMA_SDK_DIR}/7zDec.c")
    message(FATAL_ERROR
        "LZMA SDK sources not found in ${LZMA_SDK_DIR}. Run scripts/setup.sh first "
        "(it fetches Debian's 7zip source package into third_party/).")
endif()

file(READ "${LZMA_SDK_DIR}/Bra.h" _lzma_bra_h)
file(READ "${LZMA_SDK_DIR}/7zDec.c" _lzma_7zdec_c)
if(NOT _lzma_bra_h MATCHES "BranchConv_ARM64" OR NOT _lzma_7zdec_c MATCHES "k_ARM64")
    message(FATAL_ERROR
        "The LZMA SDK in ${LZMA_SDK_DIR} has no ARM64 branch filter; payloads packed "
        "with it could not be extracted. A 7-Zip source of version 23.01 or later is needed.")
endif()

add_library(lzmasdk STATIC
    ${LZMA_SDK_DIR}/7zAlloc.c
    ${LZMA_SDK_DIR}/7zArcIn.c
    ${LZMA_SDK_DIR}/7zBuf.c
    ${LZMA_SDK_DIR}/7zBuf2.c
    ${LZMA_SDK_DIR}/7zCrc.c
    ${LZMA_SDK_DIR}/7zCrcOpt.c
    ${LZMA_SDK_DIR}/7zDec.c
    ${LZMA_SDK_DIR}/7zStream.c
    ${LZMA_SDK_DIR}/Bcj2.c
    ${LZMA_SDK_DIR}/Bra.c
    ${LZMA_SDK_DIR}/Bra86.c
    ${LZMA_SDK_DIR}/BraIA64.c
    ${LZMA_SDK_DIR}/CpuArch.c
    ${LZMA_SDK_DIR}/Delta.c
    ${LZMA_SDK_DIR}/Lzma2Dec.c
    ${LZMA_SDK_DIR}/LzmaDec.c
)
target_include_directories(lzmasdk SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzmasdk PUBLIC Z7_EXTRACT_ONLY)
# The SDK reads unaligned words on purpose where the processor allows it (x86, ARM64), as
# its CpuArch.h says; every other undefined-behaviour check stays on for it.
if(MIRVON_SANITIZE MATCHES "undefined")
    target_compile_options(lzmasdk PRIVATE -fno-sanitize=alignment)
endif()
set_target_properties(lzmasdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
