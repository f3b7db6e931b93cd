# mirvon_add_payload(<target> <product folder> [BLOCK_BYTES <n>] [PIECE_BYTES <n>]
#                    [PREVIOUS <previous release folder>] [DEPENDS <files or targets>...])
#
# Packs a product folder into the payload an installer embeds: the archive and manifest,
# written to resource/mirvon_resource.7z and json/fileMd5.json below the current binary
# folder, and embedded under ":/res" uncompressed, as an object file patched by rcc (big
# resources), so that a payload of hundreds of MB never passes through the C++ compiler.
# <target> is an interface library to link into an installer. BLOCK_BYTES lowers the
# packer's solid block cap (tests use it for many small blocks), PIECE_BYTES its LZMA2
# piece size (for a small file in several pieces). PREVIOUS packs the files that are the
# same in that folder into blocks of their own (the packer's --previous), so that an
# upgrade over that release decodes only the blocks of what changed.
function(mirvon_add_payload target product)
    cmake_parse_arguments(ARG "" "BLOCK_BYTES;PIECE_BYTES;PREVIOUS" "DEPENDS" ${ARGN})

    # A cross build cannot run the packer it compiles; it uses the host build's.
    if(CMAKE_CROSSCOMPILING)
        set(MIRVON_HOST_PACKER "" CACHE FILEPATH "The packer of a native build")
        if(NOT EXISTS "${MIRVON_HOST_PACKER}")
            message(FATAL_ERROR
                "Cross builds need MIRVON_HOST_PACKER, the mirvonpack of a native build")
        endif()
        set(_packer "${MIRVON_HOST_PACKER}")
        set(_packer_depends)
    else()
        set(_packer $<TARGET_FILE:mirvonpack>)
        set(_packer_depends mirvonpack)
    endif()
    set(_env)
    if(ARG_BLOCK_BYTES)
        list(APPEND _env MIRVON_SOLID_BLOCK_BYTES=${ARG_BLOCK_BYTES})
    endif()
    if(ARG_PIECE_BYTES)
        list(APPEND _env MIRVON_PIECE_BYTES=${ARG_PIECE_BYTES})
    endif()
    if(_env)
        set(_env ${CMAKE_COMMAND} -E env ${_env})
    endif()
    set(_previous)
    if(ARG_PREVIOUS)
        set(_previous --previous ${ARG_PREVIOUS})
    endif()

    set(_out "${CMAKE_CURRENT_BINARY_DIR}")
    set(_archive "${_out}/resource/mirvon_resource.7z")
    set(_manifest "${_out}/json/fileMd5.json")
    add_custom_command(OUTPUT ${_archive} ${_manifest}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/resource ${_out}/json
        COMMAND ${_env} ${_packer} ${_previous} ${product} ${_archive} ${_manifest}
        DEPENDS ${_packer_depends} ${ARG_DEPENDS}
        COMMENT "Packing the payload from ${product}"
        VERBATIM)

    # rcc names its targets and the resource's init function after the .qrc file.
    configure_file(${PROJECT_SOURCE_DIR}/res/payload/payload.qrc.in ${_out}/${target}.qrc
        COPYONLY)
    qt5_add_big_resources(_object ${_out}/${target}.qrc OPTIONS --no-compress)

    add_custom_target(${target}_rcc DEPENDS ${_object})
    # Linked as an object file so that its resource registration is never dropped.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${_object})
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${_object})
    add_dependencies(${target} ${target}_rcc)
endfunction()
