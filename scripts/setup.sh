#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the test peers need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: run as root (it installs Debian packages)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Packages from the regular bookworm suites.
PACKAGES=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config git
    clang-14 libclang-rt-14-dev lld-14
    # ld.lld, the linker every tree uses where it is there (cmake/KstvCommon.cmake)
    lld
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    # profiling the benchmarks (perf record -g)
    linux-perf
    # Qt 5
    qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools
    libqt5websockets5-dev qtmultimedia5-dev libqt5svg5-dev
    # Qt Multimedia playing and recording through a PulseAudio server of the tests
    libqt5multimedia5-plugins pulseaudio pulseaudio-utils
    # the viewer's windows under Xvfb: keys and clicks, their frames, window screenshots, the text a dialog copies
    xdotool x11-utils imagemagick xclip
    # monitor windows on two screens (nested Xephyr, Xinerama) under a light window manager
    openbox xserver-xephyr
    # GLib / GStreamer
    libglib2.0-dev libglib2.0-bin
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    # protocol, crypto and compression libraries
    libssl-dev openssl
    libzmq3-dev cppzmq-dev
    libwebsockets-dev
    libsoup-3.0-dev libxml2-dev libphodav-3.0-dev
    libjson-glib-dev
    libsasl2-dev libsasl2-modules sasl2-bin
    libcacard-dev
    libusbredirparser-dev libusbredirhost-dev libusb-1.0-0-dev xorriso
    libpixman-1-dev
    # printer redirection: CUPS, and a private cupsd, Ghostscript and pdftotext in its tests
    libcups2-dev cups-daemon cups-client cups-bsd ghostscript poppler-utils
    libopus-dev
    libjpeg62-turbo-dev libturbojpeg0-dev
    liblz4-dev zlib1g-dev libbz2-dev
    libtheora-dev libogg-dev
    libgs-dev
    libavutil-dev libswresample-dev
    libpulse-dev pulseaudio
    libkrb5-dev krb5-user krb5-multidev
    libp11-dev
    libquazip5-dev
    libyaml-cpp-dev
    libhttp-parser-dev
    libpcsclite-dev
    hwdata
    adwaita-icon-theme
    libsecret-1-dev
    gettext
    # test peers and tools
    xvfb xauth dbus dbus-x11 gnome-keyring
    libxtst-dev libxrandr-dev x11-xkb-utils xdotool
    qemu-system-x86 qemu-utils
    websockify python3
    krb5-kdc krb5-admin-server python3-gssapi
    softhsm2 opensc pcscd vsmartcard-vpcd libnss3-tools
    unzip
)

# FreeRDP 3 lives in bookworm-backports; only these packages come from there.
BACKPORTS=(freerdp3-dev libwinpr3-dev freerdp3-shadow-x11 freerdp3-x11)

missing=()
for p in "${PACKAGES[@]}" "${BACKPORTS[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup.sh: all packages present"
    exit 0
fi

# Derive a bookworm-backports source from the machine's own Debian entry:
# same URIs and keyring, only the suite changes.
ensure_backports() {
    local out=/etc/apt/sources.list.d/bookworm-backports.sources
    [ -s "$out" ] && return 0
    if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
        return 0
    fi
    local src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        # first stanza whose Suites name plain bookworm
        awk -v RS= '{ if ($0 ~ /Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/) { print; exit } }' "$src" \
            | grep -v '^#' | sed -e 's/^Suites:.*/Suites: bookworm-backports/' > "$out.tmp"
        if [ -s "$out.tmp" ]; then mv "$out.tmp" "$out"; else rm -f "$out.tmp"; fi
    elif [ -f /etc/apt/sources.list ]; then
        grep -E '^deb .* bookworm( |$)' /etc/apt/sources.list | head -1 \
            | sed -E 's/ bookworm( |$)/ bookworm-backports\1/' > /etc/apt/sources.list.d/bookworm-backports.list
    fi
}

ensure_backports
apt-get update -qq

# Packages that the enabled suites do not know (rare; named here so the failure is clear).
apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
bp=()
for p in "${BACKPORTS[@]}"; do bp+=("$p/bookworm-backports"); done
apt-get install -y -qq --no-install-recommends "${bp[@]}"
echo "setup.sh: done"
