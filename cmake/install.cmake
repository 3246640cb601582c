# Installs the headers, the Fashion-MNIST trainer and the kernels, and exports the targets for
# find_package(nncore). Programs include <nncore/main.hpp>; see the README.
include(CMakePackageConfigHelpers)

install(DIRECTORY src/math src/nn src/io DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nncore
        FILES_MATCHING PATTERN "*.hpp")
install(FILES src/main.hpp src/output_status.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nncore)
# The training run (build/nn) stays in the build tree: it is the fixed five-line demonstration, takes
# no arguments, and "nn" would be a generic name on a user's PATH.
install(TARGETS fashion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(nncore_kernel_dir ${CMAKE_INSTALL_DATADIR}/nncore/kernels)
install(FILES kernels/matrix.cl DESTINATION ${nncore_kernel_dir})

set(nncore_export_targets nncore_tensor)
if(NNCORE_BUILD_OPENCL)
  list(APPEND nncore_export_targets nncore_opencl)
endif()
install(TARGETS ${nncore_export_targets} EXPORT nncoreTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT nncoreTargets NAMESPACE nncore::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nncore)

configure_package_config_file(cmake/nncoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nncoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nncore
  PATH_VARS nncore_kernel_dir)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nncoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nncoreConfig.cmake ${PROJECT_BINARY_DIR}/nncoreConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nncore)
