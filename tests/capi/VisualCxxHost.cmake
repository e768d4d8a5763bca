# Builds VisualCxxHost.c with clang for the Visual C++ ABI, links it with lld-link against
# kalvimo.lib, and runs it beside kalvimo.dll under the emulator.
# Run as: cmake -DCLANG=... -DLLD_LINK=... -DEMULATOR=... -DSOURCE=... -DINCLUDE=... -DLIB=... -DOUT=... -P
function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result})")
    endif()
endfunction()

run("compiling ${SOURCE}" ${CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -nostdlibinc -Wall -Werror
    -I${INCLUDE} -c ${SOURCE} -o ${OUT}.obj)
run("linking against ${LIB}" ${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${OUT}.exe
    ${OUT}.obj ${LIB})
run("running ${OUT}.exe" ${EMULATOR} ${OUT}.exe)
message(STATUS "A Visual C++ ABI program linked against kalvimo.lib runs and finds the DLL's version")
