# Shared build rules for the Korvel libraries.

add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${KORVEL_WERROR}>:-Werror>)
if(KORVEL_SANITIZE)
  target_compile_options(korvel_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(korvel_warnings INTERFACE -fsanitize=address,undefined)
endif()

# korvel_library(<target> SOURCES ... MAP <version script> [LINK ...] [NEEDS ...])
#   LINK  libraries whose symbols the target uses
#   NEEDS sibling libraries the target must record as NEEDED even if it calls
#         nothing from them (the link is part of the published layout)
function(korvel_library target)
  cmake_parse_arguments(KL "" "MAP;DESCRIPTION" "SOURCES;LINK;NEEDS;PKGREQUIRES" ${ARGN})
  add_library(${target} SHARED ${KL_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${target}
    PREFIX "lib"
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "\$ORIGIN"
    LINK_DEPENDS ${KL_MAP})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE korvel_warnings ${KL_LINK} ${KL_NEEDS})
  target_link_options(${target} PRIVATE
    LINKER:--version-script=${KL_MAP}
    LINKER:--no-undefined
    LINKER:--no-as-needed
    LINKER:--enable-new-dtags
    LINKER:-z,relro LINKER:-z,now)
  install(TARGETS ${target} EXPORT KorvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  set(pc_name lib${target})
  set(pc_lib ${target})
  set(pc_description "${KL_DESCRIPTION}")
  set(pc_requires "${KL_PKGREQUIRES}")
  # Relative to the .pc file, so that an install under any --prefix works.
  file(RELATIVE_PATH pc_relprefix
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" pc_relprefix "${pc_relprefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/korvel.pc.in
    ${CMAKE_BINARY_DIR}/pkgconfig/lib${target}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/lib${target}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
