# `cmake --install` lays out the package a Windows host builds against:
#   bin/                 kalvimo.dll, the framework's DLLs and the C++ runtime they need, and
#                        kalvimo-mount.exe, which runs from there
#   lib/                 libkalvimo.dll.a (mingw-w64: C and C++), kalvimo.lib (Visual C++: C),
#                        and the framework's import libraries
#   include/             kalvimo.h, the C++ headers and the headers they include
#   lib/cmake/kalvimo/   the package configuration: find_package(kalvimo CONFIG) gives
#                        kalvimo::kalvimo, through kalvimo.lib for a Visual C++ ABI consumer and
#                        through libkalvimo.dll.a (with kalvimo::vesk and kalvimo::pwk behind it)
#                        for a mingw-w64 one, in every configuration
include(CMakePackageConfigHelpers)

install(TARGETS kalvimo vesk pwk EXPORT kalvimoTargets
        RUNTIME DESTINATION bin
        ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include)
install(TARGETS kalvimo-mount RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/kalvimo.lib DESTINATION lib)
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    install(FILES ${CMAKE_BINARY_DIR}/${runtime} DESTINATION bin)
endforeach()

install(FILES kalvimo.h KalvimoApi.h VirtualDiskController.h VirtualDiskInventory.h VirtualDiskKernelExtensionController.h
        DESTINATION include)
install(FILES driverservice/PathImpl.h DESTINATION include/driverservice)
# The stream layers, with which a C++ host builds its own stack over its own source.
install(FILES layers/Crc32.h layers/PartitionTable.h layers/WindowLayer.h layers/Overlay.h layers/FileLayer.h
              layers/TemporaryFileLayer.h layers/LayerRequest.h
        DESTINATION include/layers)
install(FILES DiskLayer.h DiskCounters.h DiskLayerReport.h NbdStream.h DiskSource.h OverlayCommit.h DESTINATION include)
# The image formats, for a C++ host that stacks a format over a layer of its own, and the
# resolver of an image file's parents and extents.
install(FILES formats/ImageFormat.h formats/TableCache.h formats/ImageDetector.h formats/VhdImage.h formats/VhdxImage.h
              formats/VmdkImage.h formats/Qcow2Image.h formats/VdiImage.h
        DESTINATION include/formats)
install(FILES source/ImageResolver.h DESTINATION include/source)
install(FILES nbd/NbdClient.h nbd/NbdProtocol.h nbd/NbdTransport.h nbd/NbdUri.h DESTINATION include/nbd)
install(DIRECTORY bindings/vesk bindings/pwk DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES README.md DESTINATION .)

install(EXPORT kalvimoTargets NAMESPACE kalvimo:: DESTINATION lib/cmake/kalvimo)
configure_package_config_file(cmake/kalvimoConfig.cmake.in ${CMAKE_BINARY_DIR}/kalvimoConfig.cmake
                              INSTALL_DESTINATION lib/cmake/kalvimo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kalvimoConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kalvimoConfig.cmake ${CMAKE_BINARY_DIR}/kalvimoConfigVersion.cmake
        DESTINATION lib/cmake/kalvimo)
