# Checks that kalvimo.dll is an x86-64 PE DLL exporting the two controller classes, the disk
# inventory, the volume steps that tools use without a controller and, under their undecorated
# names, the C functions of the module-definition file, and that it carries a version resource.
# Run as: cmake -DOBJDUMP=... -DDLL=... -DDEF=... -P CheckExports.cmake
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
        _ZN3klv22CVirtualDiskControllerC1ERKN4vesk6StringERKNS1_1PINS1_9IInStreamEEERKNS5_INS1_10IOutStreamEEEwx
        _ZN3klv22CVirtualDiskControllerD1Ev
        _ZN3klv22CVirtualDiskController15ensureUnmountedEb
        _ZN3klv18CVirtualDiskVolume9openFirstEwRKN4vesk6StringES4_
        _ZNK3klv22CVirtualDiskController13getMountPointEv
        _ZN3klv22CVirtualDiskController27broadcastVolumeNotificationEwi
        _ZN3klv37CVirtualDiskKernelExtensionControllerC1EN4vesk9TPathImplINS1_18CWindowsPathTraitsEEE
        _ZNK3klv37CVirtualDiskKernelExtensionController20getControlDevicePathEv
        _ZN3klv37CVirtualDiskKernelExtensionController13ensureStartedEv
        _ZN3klv21CVirtualDiskInventoryC1ERKN4vesk6StringE
        _ZNK3klv21CVirtualDiskInventory8getDisksEv
        _ZN3klv21CVirtualDiskInventory10removeDiskExb)
    if(NOT dump MATCHES "${symbol}")
        message(FATAL_ERROR "kalvimo.dll does not export ${symbol}")
    endif()
endforeach()
file(STRINGS ${DEF} functions REGEX "^    kalvimo_")
if(NOT functions)
    message(FATAL_ERROR "${DEF} lists no C functions")
endif()
foreach(function IN LISTS functions)
    string(STRIP "${function}" function)
    # objdump lists an export as "[ordinal] name": the name stands alone, with no decoration.
    if(NOT dump MATCHES "\\] ${function}\n")
        message(FATAL_ERROR "kalvimo.dll does not export ${function} undecorated")
    endif()
endforeach()
# The resource directory holds an entry of type 16 (RT_VERSION).
if(NOT dump MATCHES "The \\.rsrc Resource Directory section:\n[^\n]*\n[^\n]*Entry: ID: 0x000010")
    message(FATAL_ERROR "kalvimo.dll has no version resource")
endif()
message(STATUS "kalvimo.dll: PE32+ x86-64, the controller classes, the inventory and the C functions exported, a version resource")
