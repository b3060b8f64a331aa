# What `cmake --install` puts in place, and so what the Debian packages (debian/, built by
# scripts/package.sh) hold: the programs, the hardening script under a command name, the manual
# pages, the desktop entry with its icons. The exam room's program installs itself
# (tools/examroom/CMakeLists.txt). The files under /etc and the service unit are the packages' own.
include(GNUInstallDirs)

install(TARGETS examclient examzip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS scripts/harden-exam-pc.sh DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME examclient-harden)
install(FILES docs/man/examclient.1 docs/man/examzip.1 docs/man/examroom.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/examclient-harden.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES assets/examclient.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 128 256)
    install(FILES assets/examclient-${size}.png RENAME examclient.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
