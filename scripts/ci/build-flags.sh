# Sourced by the CI scripts. ci_build_flags LEVEL sets CI_BUILD_FLAGS to the
# CMake options of a build at optimisation LEVEL with line tables (-g1) instead
# of full debug information: every report still names file and line, and the
# builds take a third less time. Sanitizer and fuzz builds use -O1, as the
# sanitizers advise: far quicker to build than -O2. Every CI build treats a
# compiler warning as an error.
ci_build_flags() {
  CI_BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$1 -g1 -DNDEBUG")
}
