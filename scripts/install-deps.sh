#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tovra needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain, and the compiler cache the builds use when it is there
  g++ cmake ninja-build pkg-config ccache mold
  # source checks: formatting (clang-format, version 14 in Debian 12); the include-order and
  # coroutine checks (Python 3)
  clang-format python3
  # the initialisation lint: clang-tidy 14 and clang-query 14 (clang-tools-14); the platform
  # tests' run under valgrind's memcheck
  clang-tidy clang-tools-14 valgrind
  # Qt 6
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev
  # the tests of what a screen reader reads turn the accessibility on through Qt's platform
  # interface, whose headers are these
  qt6-base-private-dev
  # playing recordings: Qt Multimedia, whose library carries the FFmpeg media backend the
  # program chooses (it decodes the AAC recordings with FFmpeg's libraries, below, and plays to
  # PulseAudio); no GStreamer plugins are needed
  qt6-multimedia-dev libqt6multimedia6
  # the windows: proportional Japanese fonts for the interface (Noto Sans CJK JP, the desktop's
  # standard; IPAPGothic, with the monospaced IPAGothic kept as a fallback), so that texts and the
  # tests' pictures show real glyphs; the Adwaita icons and Qt's SVG icon loader for the icons
  # where the desktop has no theme; Qt's own texts (dialogs, context menus) in Japanese
  fonts-noto-cjk fonts-ipafont-gothic adwaita-icon-theme libqt6svg6 qt6-translations-l10n
  # Noto Sans Mono, which many desktops have: the view tests of monospaced text run with it and,
  # through a fontconfig rule, without it
  fonts-noto-mono
  # date formats of the user's locale
  libicu-dev
  # secret store: libsecret, and a keyring daemon on a private session bus for the tests
  libsecret-1-dev gnome-keyring dbus dbus-bin
  # secret-tool: the settings tests look up what the key fields stored
  libsecret-tools
  # sound server: libpulse, and a private PulseAudio daemon for the tests (paplay plays into it)
  libpulse-dev pulseaudio pulseaudio-utils
  # audio files: FFmpeg's libraries, and ffprobe for the tests
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  # speech recognition: PocketSphinx with the US English model
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # recordings of speech for the tests: PocketSphinx's test recordings (men's voices) and
  # alsa-utils' channel-test clips (a woman's voice)
  pocketsphinx-testdata alsa-utils
  # window titles: libxcb, and a private X server (Xvfb) for the tests
  libxcb1-dev xvfb
  # stacking and focus of the windows: a window manager on that X server (openbox), and the
  # X test extension's library by which the tests click as a user does
  openbox libxcb-xtest0-dev
  # Wayland: Qt's Wayland platform plugin, which the program needs in a Wayland session without
  # Xwayland; weston, whose headless backend is the tests' private Wayland compositor
  qt6-wayland weston
  # a StatusNotifierItem tray for the tests of the tray item's menu: Debian's watcher and the
  # gtk-sni-tray panel as its host
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  # speaker diarization: FFTW for its spectra; synthetic voices for its tests
  libfftw3-dev espeak-ng
  # session files: simdjson's on-demand parser for reading them; SQLite (FTS5 with the trigram
  # tokenizer) for their index, and its command-line program, another process reading the index
  # in the tests; zstd for the texts the index keeps
  libsimdjson-dev libsqlite3-dev sqlite3 libzstd-dev
  # model downloads: openssl makes the certificate of the tests' https hub
  openssl
  # benchmarks only: curl, the reference the download benchmark measures against
  curl
  # the desktop files: the icon's sizes rendered from its SVG (rsvg-convert), and the checks of the
  # desktop entry (desktop-file-validate) and the AppStream data (appstreamcli)
  librsvg2-bin desktop-file-utils appstream
  # the Debian package: CPack's DEB generator runs dpkg-shlibdeps (dpkg-dev); lintian checks it;
  # the install check reads the icons' sizes with file
  dpkg-dev lintian file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
