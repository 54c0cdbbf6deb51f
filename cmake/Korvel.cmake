# Shared build rules for the Korvel libraries.

add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${KORVEL_WERROR}>:-Werror>)
if(KORVEL_SANITIZE)
  target_compile_options(korvel_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(korvel_warnings INTERFACE -fsanitize=address,undefined)
endif()

# The names a library exports are listed once, one per line, in
# src/exports/<module>.list. korvel_exports(<target> <module>...) writes the
# target's linker version script from the lists of its modules, and the
# sorted list that tests/scripts/check_abi.sh holds the built library to
# (${CMAKE_BINARY_DIR}/exports/lib<target>.syms).
function(korvel_exports target)
  set(names "")
  foreach(module IN LISTS ARGN)
    set(list_file ${PROJECT_SOURCE_DIR}/src/exports/${module}.list)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} module_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND names ${module_names})
  endforeach()
  list(SORT names)
  set(map "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  list(JOIN names "\n" syms)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/exports/${target}.map CONTENT "${map}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/exports/lib${target}.syms CONTENT "${syms}\n")
endfunction()

# korvel_library(<target> SOURCES ... EXPORTS <module>... [LINK ...] [NEEDS ...])
#   EXPORTS the modules whose export lists the library carries
#   LINK    libraries whose symbols the target uses
#   NEEDS   sibling libraries the target must record as NEEDED even if it
#           calls nothing from them (the link is part of the published layout)
function(korvel_library target)
  cmake_parse_arguments(KL "" "DESCRIPTION" "SOURCES;EXPORTS;LINK;NEEDS;PKGREQUIRES" ${ARGN})
  korvel_exports(${target} ${KL_EXPORTS})
  set(KL_MAP ${CMAKE_BINARY_DIR}/exports/${target}.map)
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
