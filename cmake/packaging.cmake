# Installing and packaging: `cmake --install` puts mivo into <prefix>/bin (and its man page, made
# from --help by help2man, into <prefix>/share/man/man1); `cpack -G DEB` builds a Debian package
# whose dependencies dpkg-shlibdeps reads from the libraries the binary links.
include(GNUInstallDirs)
install(TARGETS mivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(HELP2MAN_PROGRAM help2man)
if(HELP2MAN_PROGRAM)
  set(mivo_man ${CMAKE_BINARY_DIR}/mivo.1)
  add_custom_command(
    OUTPUT ${mivo_man}.gz
    COMMAND ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr
            --name "terminal AI coding agent" --output ${mivo_man} $<TARGET_FILE:mivo>
    COMMAND gzip -9nf ${mivo_man}
    DEPENDS mivo
    COMMENT "Writing the man page from mivo --help")
  add_custom_target(mivo_man ALL DEPENDS ${mivo_man}.gz)
  install(FILES ${mivo_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man page (scripts/deps.sh installs it)")
endif()

set(CPACK_PACKAGE_NAME mivo)
set(CPACK_PACKAGE_VENDOR "Mivo")
set(CPACK_PACKAGE_CONTACT "Mivo maintainers <maintainers@mivo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal AI coding agent")
set(CPACK_PACKAGE_DESCRIPTION
    "An agent backed by a large language model (Ollama, or a server speaking the OpenAI Responses or Chat Completions API) that reads and searches a project, edits files, runs commands and asks questions, in the terminal or headless.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.68.0), libssh-4 (>= 0.9.0)")
# Programs it starts: git for the git tools, ssh for /ssh.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, openssh-client, bubblewrap")
include(CPack)
