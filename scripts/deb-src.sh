# Sourced by the scripts that build Windows dependencies from Debian's source
# packages (scripts/windows-deps.sh, scripts/windows-crypto.sh); the caller
# defines say and SUDO.

# Source packages need a deb-src entry: a copy of the machine's own Debian
# sources with the other type, so the versions match the installed host tools.
enable_sources() {
  local list=/etc/apt/sources.list.d/watchdog-deb-src.sources
  if [[ -f $list ]]; then return; fi
  say "adding deb-src entries for Debian's source packages ($list)"
  sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  $SUDO apt-get update -qq
}
