# Checks that kalvimo.dll is an x86-64 PE DLL exporting the controller classes and the inventory.
# Run as: cmake -DOBJDUMP=... -DDLL=... -P CheckExports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
if(NOT dump MATCHES "file format pei-x86-64")
    message(FATAL_ERROR "${DLL} is not a PE32+ x86-64 image")
endif()
string(REGEX MATCH "\nCharacteristics (0x[0-9a-fA-F]+)" characteristics "${dump}")
math(EXPR dllFlag "${CMAKE_MATCH_1} & 0x2000")
if(dllFlag EQUAL 0)
    message(FATAL_ERROR "${DLL} is not marked as a DLL")
endif()
foreach(symbol
        _ZN3klv22CVirtualDiskControllerC1ERKN4vesk6StringEPNS1_9IInStreamEPNS1_10IOutStreamEwx
        _ZN3klv22CVirtualDiskControllerD1Ev
        _ZNK3klv22CVirtualDiskController13getMountPointEv
        _ZN3klv22CVirtualDiskController27broadcastVolumeNotificationEwi
        _ZN3klv37CVirtualDiskKernelExtensionControllerC1EN4vesk9TPathImplINS1_18CWindowsPathTraitsEEE
        _ZNK3klv37CVirtualDiskKernelExtensionController20getControlDevicePathEv
        _ZN3klv37CVirtualDiskKernelExtensionController13ensureStartedEv
        _ZN3klv21CVirtualDiskInventoryC1ERKN4vesk6StringE
        _ZNK3klv21CVirtualDiskInventory8getDisksEv
        _ZN3klv21CVirtualDiskInventory10removeDiskEx)
    if(NOT dump MATCHES "${symbol}")
        message(FATAL_ERROR "kalvimo.dll does not export ${symbol}")
    endif()
endforeach()
message(STATUS "kalvimo.dll: PE32+ x86-64, the controller classes and the inventory exported")
