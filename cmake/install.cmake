# Installs the headers, the training run and the kernels, and exports the targets for find_package(nncore).
include(CMakePackageConfigHelpers)

install(DIRECTORY src/math DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nncore
        FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY src/nn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nncore
        FILES_MATCHING PATTERN "*.hpp")
install(FILES src/main.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nncore)
install(TARGETS nn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY kernels DESTINATION ${CMAKE_INSTALL_DATADIR}/nncore)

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
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nncore)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nncoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nncoreConfig.cmake ${PROJECT_BINARY_DIR}/nncoreConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nncore)
