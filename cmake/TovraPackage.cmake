# The Debian package, made by CPack from the install rules (./scripts/package.sh): the program
# and its libraries under /usr, the desktop files, the documentation Debian asks for. dpkg-shlibdeps
# computes the libraries' packages; Depends adds what the program loads or reads at run time
# without linking it, Recommends what it uses from the desktop when it is there.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra)
set(CPACK_PACKAGE_VENDOR "The Tovra developers")
set(CPACK_PACKAGE_CONTACT "The Tovra developers <tovra@kelb.co.jp>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting assistant with live transcription")
set(CPACK_PACKAGE_DESCRIPTION "Tovra records what the computer plays together with the microphone while a
meeting, call or video plays, transcribes it live into time-stamped lines with
speaker labels, and keeps each session with its compressed audio. A language
model of the user's choice corrects the text with a glossary, suggests web
pages, titles and summarises sessions, wraps up the day and answers questions
about a transcript. Its interface is in Japanese or English.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries, found there while dpkg-shlibdeps reads the program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Loaded or read at run time: the US English speech model, the interface's Japanese fonts, Qt's
# own translations, the SVG icon loader and Qt Multimedia, whose package holds the FFmpeg media
# plugin the player loads and depends on the FFmpeg libraries it uses; Qt's Wayland platform
# plugin, for a Wayland session without XWayland.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "pocketsphinx-en-us, fonts-noto-cjk, qt6-translations-l10n, libqt6svg6, libqt6multimedia6, qt6-wayland")
# The keyring for API keys and the calendar link, and the sound server whose monitor is recorded.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager, pulseaudio | pipewire-pulse")
include(CPack)
