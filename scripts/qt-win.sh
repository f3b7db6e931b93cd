#!/usr/bin/env bash
# Builds static Qt 5 (qtbase only) for Windows with mingw-w64 from Debian's source package,
# once per machine, into a cache folder keyed by the target, the Qt version and the
# configure options.
#
#   qt-win.sh prefix [ARCH]     print the install prefix (whether built or not)
#   qt-win.sh start [ARCH...]   build the targets not yet built, one after the other, in the
#                               background, unless they are already being built
#   qt-win.sh wait [ARCH]       wait for that target's build (starting it if needed), then
#                               print the prefix; fails if the build failed
#   qt-win.sh ready [ARCH]      succeed if that target is built; otherwise say why not
# ARCH is x86_64 (the default) or i686. Messages go to standard error, the prefix to
# standard output.
set -euo pipefail

options=(
    -static -static-runtime -release -opensource -confirm-license
    -nomake examples -nomake tests
    # Every user downloads Qt's code inside the installer: compiled for size it is a
    # quarter smaller, and the silent install under wine64 is not measurably slower.
    -optimize-size
    # Every function and datum in a section of its own, so the installer's link can keep
    # only the Qt code it reaches. That works on 32-bit; on 64-bit the linker keeps every
    # function that has unwind data, which is nearly all, and only unused data goes.
    QMAKE_CFLAGS+=-ffunction-sections QMAKE_CFLAGS+=-fdata-sections
    QMAKE_CXXFLAGS+=-ffunction-sections QMAKE_CXXFLAGS+=-fdata-sections
    -no-opengl -no-dbus -no-icu -no-pkg-config -no-openssl
    -qt-zlib -qt-libpng -qt-pcre -qt-harfbuzz
    -no-feature-sql -no-feature-vulkan
    # Debian's repack drops the wintab headers.
    -no-feature-tabletevent
    # What follows trims Qt to what the installer reaches: every switch below turns off
    # code that none of ours, no style sheet and no plugin we link calls.
    # Libraries never linked: the tests use the host's Qt, nothing parses XML or prints.
    -no-feature-testlib -no-feature-xml -no-feature-concurrent
    -no-feature-printer -no-feature-pdf
    # Pictures are PNG and the icon ICO: no JPEG or GIF plugin.
    -no-libjpeg -no-gif -no-feature-movie
    # Windows draws text with GDI/DirectWrite; FreeType only fed the offscreen platform.
    -no-freetype
    # Direct2D is a second Windows platform plugin we never load.
    -no-feature-direct2d
    # Only local sockets (the single-instance guard) are used: no HTTP/FTP stack, bearer
    # plugins, UDP, DNS look-ups or SOCKS.
    -no-feature-bearermanagement -no-feature-http -no-feature-ftp
    -no-feature-networkdiskcache -no-feature-udpsocket -no-feature-dnslookup
    -no-feature-socks5 -no-feature-sspi -no-feature-netlistmgr
    # Text is UTF-8/UTF-16 throughout; the system code page goes through Windows itself.
    -no-feature-big_codecs -no-feature-codecs
    # No MIME look-ups (the file dialog is the native one), no state machines, no
    # top-level-domain table (only cookies use it), SHA-3 (unused) built for size.
    -no-feature-mimetype -no-feature-statemachine -no-feature-topleveldomain
    -no-feature-sha3-fast
    # Dates are never shown or parsed: only the Gregorian calendar, no time zones (the
    # log's local time comes from the system) and no date parser.
    -no-feature-hijricalendar -no-feature-islamiccivilcalendar -no-feature-jalalicalendar
    -no-feature-timezone -no-feature-datetimeparser
    # No markdown reader (-no-feature-textmarkdownreader alone does not take).
    -no-libmd4c
    # No line edit completes anything, and no file system model feeds one.
    -no-feature-completer -no-feature-fscompleter -no-feature-dirmodel
    -no-feature-filesystemmodel
    # Pictures are PNG: no XBM or PPM readers (XPM stays: the platform plugin draws its
    # drag cursors from XPM).
    -no-feature-imageformat_xbm -no-feature-imageformat_ppm
    # Documents, markdown, tray icons, session management: not ours.
    -no-feature-textodfwriter -no-feature-textmarkdownreader -no-feature-textmarkdownwriter
    -no-feature-systemtrayicon -no-feature-sessionmanager
    # Widgets no page or prompt creates (labels, buttons, a check box, a line edit, a
    # progress bar, tab widgets, dialogs and message boxes stay, and with them what the
    # main window is built from; the text edits, spin boxes and input
    # dialog, table view and tool bar stay too, since the style sheet and windowsvista
    # styles use them unconditionally). The windowsvista style is the one we use; fusion
    # is never chosen on Windows.
    -no-feature-style-fusion
    -no-feature-treewidget -no-feature-listwidget -no-feature-tablewidget
    -no-feature-columnview -no-feature-datawidgetmapper
    -no-feature-commandlinkbutton -no-feature-datetimeedit -no-feature-calendarwidget
    -no-feature-textbrowser
    -no-feature-syntaxhighlighter -no-feature-splashscreen -no-feature-lcdnumber
    -no-feature-fontcombobox -no-feature-toolbox -no-feature-dockwidget
    -no-feature-mdiarea -no-feature-dial -no-feature-scroller -no-feature-graphicsview
    -no-feature-keysequenceedit -no-feature-undocommand
    -no-feature-colordialog -no-feature-fontdialog -no-feature-progressdialog
    -no-feature-errormessage -no-feature-wizard
    # The folder picker calls the shell's dialog itself; QFileDialog's widget fallback
    # (views, models, completer) would otherwise stay linked through QDialog.
    -no-feature-filedialog
)

# Per target. 32-bit Windows unwinds C++ exceptions with DWARF tables, which GCC also
# writes for every function of the modules Qt builds without exceptions: 1.1 MB no
# exception ever reads, which also keep every function they describe in the link.
# Functions that do take part in exceptions (all of QtCore) keep theirs. 64-bit Windows
# needs its unwind data for any unwinding, longjmp included: it keeps it.
options_i686=(
    QMAKE_CFLAGS+=-fno-asynchronous-unwind-tables QMAKE_CXXFLAGS+=-fno-asynchronous-unwind-tables
)
options_x86_64=()

# Plugins Qt builds whatever the switches say; the installer loads none of them.
pruned_plugins=(minimal)

# Changes to Qt's sources, each a sed script applied to one file before configure.
# double-conversion lower-cases through std::locale::classic(), which brings in every
# standard facet of libstdc++ (0.5 MB); in the classic locale that is ASCII's mapping.
source_edits=(
    src/3rdparty/double-conversion/double-conversion.cc
    $'/^inline char ToLower(char ch) {$/,/^}$/c\\\ninline char ToLower(char ch) { return ch >= \'A\' && ch <= \'Z\' ? char(ch - \'A\' + \'a\') : ch; }'
)

cache_root=${MIRVON_CACHE_DIR:-/var/cache/mirvon-installer}
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
    cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/mirvon-installer
    mkdir -p "$cache_root"
fi

qt_version() {
    # awk reads to the end: leaving early would fail the pipe (pipefail) now and then.
    apt-cache showsrc qtbase-opensource-src 2>/dev/null |
        awk '/^Version:/ && version == "" { version = $2 } END { print version }'
}

version=$(qt_version)
if [ -z "$version" ]; then
    echo "qt-win: no source entry for qtbase-opensource-src; run scripts/setup.sh first" >&2
    exit 1
fi

# Sets the paths of one target.
target() {
    arch=$1
    case "$arch" in
        x86_64) bits=64 ;;
        i686) bits=32 ;;
        *) echo "qt-win: unknown target $arch (x86_64 or i686)" >&2; exit 2 ;;
    esac
    triple=$arch-w64-mingw32
    local extra="options_$arch[@]"
    arch_options=("${!extra}")
    key=$(printf '%s\n' "$version" "${options[@]}" "${arch_options[@]}" "${pruned_plugins[@]}" \
        "${source_edits[@]}" | sha256sum | cut -c1-12)
    base="$cache_root/qt-win$bits-${version//[^A-Za-z0-9.+-]/_}-$key"
    prefix="$base/install"
    log="$base/build.log"
    # Holds the process id of the background job while the target is built or queued.
    lock="$base/build.lock"
}

build() {
    set -euo pipefail
    mkdir -p "$base/bin"
    # The -posix compilers have std::thread; Qt's mkspec calls the plain names.
    for tool in gcc g++ c++ cpp; do
        ln -sf "/usr/bin/$triple-${tool}-posix" "$base/bin/$triple-$tool"
    done
    export PATH="$base/bin:$PATH"
    # Each stage leaves a marker, so a build cut short (a stopped session) resumes
    # where it stopped instead of starting over.
    if [ ! -f "$base/src/.fetched" ]; then
        rm -rf "$base/src" "$base/build" "$base/fetch"
        mkdir -p "$base/fetch"
        (cd "$base/fetch" && apt-get source --download-only -qq qtbase-opensource-src)
        # dpkg-source applies Debian's patch series, which carries its security fixes.
        (cd "$base/fetch" && dpkg-source --no-check -x ./*.dsc "$base/src")
        # dpkg-source leaves a copy of the tarballs beside the tree it unpacks.
        rm -rf "$base/fetch" "$base"/qtbase-opensource-src_*
        touch "$base/src/.fetched"
    fi
    mkdir -p "$base/build"
    cd "$base/build"
    if [ ! -f .configured ]; then
        for plugin in "${pruned_plugins[@]}"; do
            sed -i "/SUBDIRS += $plugin\$/d" "$base/src/src/plugins/platforms/platforms.pro"
        done
        local i
        for ((i = 0; i < ${#source_edits[@]}; i += 2)); do
            local file="$base/src/${source_edits[i]}"
            local before
            before=$(sha256sum <"$file")
            sed -i "${source_edits[i + 1]}" "$file"
            # A Qt update that moves the code must fail here, not ship the old behaviour.
            if [ "$(sha256sum <"$file")" = "$before" ]; then
                echo "qt-win: the edit of ${source_edits[i]} no longer applies" >&2
                exit 1
            fi
        done
        "$base/src/configure" -prefix "$prefix" -xplatform win32-g++ \
            -device-option CROSS_COMPILE=$triple- "${options[@]}" "${arch_options[@]}"
        touch .configured
    fi
    make -j"$(nproc)"
    rm -rf "$prefix"
    make install
    rm -rf "$base/build" "$base/src"
    touch "$prefix/.complete"
}

running() {
    [ -f "$lock" ] && kill -0 "$(cat "$lock")" 2>/dev/null
}

start() {
    local todo=()
    for a in "$@"; do
        target "$a"
        if [ ! -f "$prefix/.complete" ] && ! running; then
            todo+=("$a")
        fi
    done
    if [ ${#todo[@]} -eq 0 ]; then
        return 0
    fi
    local after=""
    for a in "${todo[@]}"; do
        target "$a"
        mkdir -p "$base"
        echo "qt-win: building static Qt $version for Windows ($a) in the background," \
            "about 11 minutes on 2 cores${after}; log in $log" >&2
        after=" after the $a one"
    done
    # Niced: tests may run beside it.
    (
        renice -n 10 -p $BASHPID >/dev/null 2>&1 || true
        for a in "${todo[@]}"; do
            target "$a"
            # Not as a condition: bash ignores `set -e` inside one, and a failed make
            # would go on to install and mark a broken Qt complete.
            set +e
            ( build ) >"$log" 2>&1
            status=$?
            set -e
            if [ "$status" -eq 0 ]; then
                echo "qt-win: done" >>"$log"
            else
                echo "qt-win: FAILED" >>"$log"
            fi
            rm -f "$lock"
        done
    ) </dev/null >/dev/null 2>&1 &
    local job=$!
    for a in "${todo[@]}"; do
        target "$a"
        echo "$job" >"$lock"
    done
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
    prefix)
        target "${1:-x86_64}"
        echo "$prefix"
        ;;
    ready)
        target "${1:-x86_64}"
        if [ -f "$prefix/.complete" ]; then
            exit 0
        elif running; then
            echo "qt-win: static Qt for Windows ($arch) is still being built (log: $log)" >&2
        elif [ -f "$log" ]; then
            echo "qt-win: static Qt for Windows ($arch) is not built; its last build" \
                "stopped or failed (log: $log)" >&2
        else
            echo "qt-win: static Qt for Windows ($arch) is not built" >&2
        fi
        exit 1
        ;;
    start)
        if [ $# -eq 0 ]; then
            set -- x86_64
        fi
        start "$@"
        ;;
    wait)
        start "${1:-x86_64}"
        target "${1:-x86_64}"
        if running; then
            echo "qt-win: waiting for the static Qt build for Windows ($arch), the one long" \
                "step of a first run (log: $log)" >&2
            waited=0
            while running; do
                sleep 10
                waited=$((waited + 10))
                if [ $((waited % 300)) -eq 0 ]; then
                    # The source file of its last compile command shows how far it is.
                    at=$(tail -n 1 "$log" | grep -o 'src/[A-Za-z0-9_./-]*\.c[a-z]*' | tail -n 1 || true)
                    echo "qt-win: still building Qt for Windows ($arch), $((waited / 60)) min" \
                        "so far${at:+, at ${at#*/src/}}" >&2
                fi
            done
        fi
        if [ ! -f "$prefix/.complete" ]; then
            echo "qt-win: the static Qt build for Windows ($arch) failed; see $log" >&2
            tail -n 30 "$log" >&2 || true
            exit 1
        fi
        echo "$prefix"
        ;;
    *)
        echo "usage: $0 prefix|ready|wait [x86_64|i686] | start [x86_64|i686]..." >&2
        exit 2
        ;;
esac
