#!/bin/bash
# gen-locales.sh — generate the 8-bit system locales that the character-set
# table of src/convert/CharacterSets.cpp names, so that wide-string
# translation through the system locales works (and is tested) on this machine.
#
# Run as root. Installs the Debian package `locales` when localedef or the
# locale sources are missing. Names such as "en_US.ISO8859-1" are found by
# glibc through its codeset normalisation (iso88591), so one generated locale
# per (language, charset) pair is enough. Idempotent: locales already present
# are left alone.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "gen-locales.sh: must run as root" >&2
    exit 1
fi

if ! command -v localedef >/dev/null 2>&1 || [ ! -d /usr/share/i18n/locales ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq locales >/dev/null
fi

# name-to-generate  source-locale  charmap
LOCALES=(
    "en_US                en_US  ISO-8859-1"
    "en_US.ISO-8859-1     en_US  ISO-8859-1"
    "pl_PL.ISO-8859-2     pl_PL  ISO-8859-2"
    "ru_RU.ISO-8859-5     ru_RU  ISO-8859-5"
    "ar_SA.ISO-8859-6     ar_SA  ISO-8859-6"
    "el_GR.ISO-8859-7     el_GR  ISO-8859-7"
    "he_IL.ISO-8859-8     he_IL  ISO-8859-8"
    "tr_TR.ISO-8859-9     tr_TR  ISO-8859-9"
    "lt_LT.ISO-8859-13    lt_LT  ISO-8859-13"
    "cy_GB.ISO-8859-14    cy_GB  ISO-8859-14"
    "gd_GB.ISO-8859-15    gd_GB  ISO-8859-15"
    "th_TH                th_TH  TIS-620"
    "bg_BG                bg_BG  CP1251"
    "yi_US                yi_US  CP1255"
)

# The names glibc looks up after normalising the codeset, as `locale -a` lists them.
normalised() {
    local name=$1 lang codeset
    case "$name" in
        *.*) lang=${name%%.*}; codeset=${name#*.}
             codeset=$(echo "$codeset" | tr -d -- '-_' | tr '[:upper:]' '[:lower:]')
             echo "$lang.$codeset" ;;
        *)   echo "$name" ;;
    esac
}

present=$(locale -a 2>/dev/null || true)
failed=0
for entry in "${LOCALES[@]}"; do
    read -r name source charmap <<<"$entry"
    if grep -qxF "$(normalised "$name")" <<<"$present"; then
        continue
    fi
    # -c: some charmaps cannot hold every character of the source locale
    # (e.g. currency symbols); glibc still builds a usable locale.
    if localedef -c -i "$source" -f "$charmap" "$name" >/dev/null 2>&1 \
        || locale -a 2>/dev/null | grep -qxF "$(normalised "$name")"; then
        echo "gen-locales.sh: generated $name ($charmap)"
    else
        echo "gen-locales.sh: could not generate $name ($charmap)" >&2
        failed=1
    fi
done
exit $failed
