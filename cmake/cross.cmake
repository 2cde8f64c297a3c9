# Cross builds with Debian's cross toolchains, for one Debian architecture:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DMV_CROSS_ARCH=arm64
# Libraries come from the multiarch -dev packages (/usr/lib/TRIPLET) or, where
# those cannot be installed beside the machine's own C library, from the
# packages unpacked by scripts/install-deps under MV_PORTS_ROOT/ARCH. Programs
# for the target run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
set(MV_PORTS_ROOT "/var/lib/manifest-verify-ports" CACHE PATH "Where unpacked foreign -dev packages live")
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MV_CROSS_ARCH MV_PORTS_ROOT)

# Debian architecture: GNU triplet of the compiler, multiarch directory,
# processor as uname -m names it, qemu-user program.
set(mv_arch_arm64    aarch64-linux-gnu        aarch64-linux-gnu        aarch64 aarch64)
set(mv_arch_armhf    arm-linux-gnueabihf      arm-linux-gnueabihf      armv7l  arm)
set(mv_arch_s390x    s390x-linux-gnu          s390x-linux-gnu          s390x   s390x)
set(mv_arch_i386     i686-linux-gnu           i386-linux-gnu           i686    i386)
set(mv_arch_ppc64el  powerpc64le-linux-gnu    powerpc64le-linux-gnu    ppc64le ppc64le)
set(mv_arch_mips64el mips64el-linux-gnuabi64  mips64el-linux-gnuabi64  mips64  mips64el)
set(mv_arch_riscv64  riscv64-linux-gnu        riscv64-linux-gnu        riscv64 riscv64)
if(NOT DEFINED mv_arch_${MV_CROSS_ARCH})
  message(FATAL_ERROR "MV_CROSS_ARCH must be one of arm64 armhf s390x i386 ppc64el mips64el riscv64, not '${MV_CROSS_ARCH}'")
endif()
list(GET mv_arch_${MV_CROSS_ARCH} 0 mv_triplet)
list(GET mv_arch_${MV_CROSS_ARCH} 1 mv_multiarch)
list(GET mv_arch_${MV_CROSS_ARCH} 2 mv_processor)
list(GET mv_arch_${MV_CROSS_ARCH} 3 mv_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${mv_processor})
set(CMAKE_C_COMPILER ${mv_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${mv_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${mv_multiarch})

set(mv_unpacked "${MV_PORTS_ROOT}/${MV_CROSS_ARCH}")
set(CMAKE_FIND_ROOT_PATH "${mv_unpacked}" "/usr/${mv_triplet}" "/")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(IS_DIRECTORY "${mv_unpacked}/usr/lib/${mv_multiarch}")
  # The compiler knows the multiarch directories under /, not these.
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
        "${mv_unpacked}/usr/include/${mv_multiarch}" "${mv_unpacked}/usr/include")
  endforeach()
  # Some libraries' packages (zlib, keyutils, com_err, which libcurl
  # needs) still put them under /lib.
  set(mv_rpath_link "-Wl,-rpath-link,${mv_unpacked}/usr/lib/${mv_multiarch}")
  string(APPEND mv_rpath_link " -Wl,-rpath-link,${mv_unpacked}/lib/${mv_multiarch}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${mv_rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${mv_rpath_link}")
endif()

# The target's C library for dynamically linked programs: the cross
# toolchain's own copy.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${mv_qemu}-static -L /usr/${mv_triplet})
