# The fuzzing build (KOVRA_FUZZ=ON, configured by scripts/fuzz): clang with
# libFuzzer's coverage, AddressSanitizer and UBSan on every module, and the
# libFuzzer targets of fuzz/. Only the modules those targets link are built.
#
# libstdc++ 12 declares <expected> only when __cpp_concepts is at least
# 202002L; clang 16 implements the concepts that header uses but still
# reports 201907L, so the fuzzing build states the value itself.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KOVRA_FUZZ needs clang 16 or later (CMAKE_CXX_COMPILER=clang++-16)")
endif()
if(KOVRA_SANITIZE)
  message(FATAL_ERROR "KOVRA_FUZZ brings its own sanitizers; leave KOVRA_SANITIZE off")
endif()
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Fast to build, still cheap to run: optimised lightly, line tables only.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
