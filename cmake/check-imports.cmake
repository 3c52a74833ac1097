# Fails when a Windows exe imports a DLL of MinGW's runtime, which would
# have to be shipped beside it (a compiler of the posix thread model brings
# in libwinpthread, and a build without -static libgcc_s and libstdc++):
#   cmake -DOBJDUMP=<objdump> -DEXE=<exe> -P check-imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers ERROR_VARIABLE error
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${error}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "${EXE}: no import table read by ${OBJDUMP}, so nothing is proven")
endif()
string(TOLOWER "${imports}" lower)
string(REGEX MATCHALL "(libwinpthread|libgcc_s|libstdc\\+\\+)[^;]*\\.dll" runtime "${lower}")
if(runtime)
  message(FATAL_ERROR "${EXE} imports ${runtime} from MinGW's runtime: use a compiler of the "
                      "win32 thread model (Debian: <triple>-g++-win32) or link it statically")
endif()
