#!/usr/bin/env bash
# Builds the Debian packages from an existing build folder and inspects them
# with dpkg-deb: files, control fields, maintainer scripts and the unit.
set -euo pipefail
BUILD=$1
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1) || { cat "$OUT/cpack.log"; fail "cpack"; }
AGENT=$(ls "$OUT"/vantor-agent_*.deb)

contents=$(dpkg-deb -c "$AGENT")
for path in ./usr/bin/vtragent ./usr/lib/systemd/system/VTRService.service ./etc/vantor/agent.toml \
  ./usr/share/man/man1/vtragent.1.gz ./usr/share/man/man1/vtr-speedserver.1.gz \
  ./usr/bin/vtrctl ./usr/share/man/man1/vtrctl.1.gz ./usr/share/bash-completion/completions/vtrctl \
  ./usr/share/vantor/prometheus/vantor.rules.yml ./usr/share/vantor/prometheus/vantor-dashboard.json; do
  grep -q " $path\$" <<<"$contents" || fail "$path missing from the agent package"
done

control=$(dpkg-deb -f "$AGENT")
grep -q '^Package: vantor-agent$' <<<"$control" || fail "package name"
grep -q '^Depends: .*adduser' <<<"$control" || fail "adduser dependency"

dpkg-deb -e "$AGENT" "$OUT/control"
grep -qx '/etc/vantor/agent.toml' "$OUT/control/conffiles" || fail "conffiles"
grep -q 'adduser --system' "$OUT/control/postinst" || fail "postinst creates the user"
grep -q 'deb-systemd-helper enable VTRService.service' "$OUT/control/postinst" || fail "postinst enables"
grep -q 'install -d -m 0755 -o root -g root /etc/vantor/alerts' "$OUT/control/postinst" ||
  fail "postinst creates the alert program folder"
grep -q 'deb-systemd-invoke stop VTRService.service' "$OUT/control/prerm" || fail "prerm stops"
# The database is removed on purge only.
awk '/"\$1" = "purge"/{p=1} p' "$OUT/control/postrm" | grep -q 'rm -rf /var/lib/Quillon/Vantor' ||
  fail "postrm purge removes the data"
for script in postinst prerm postrm; do sh -n "$OUT/control/$script" || fail "$script syntax"; done

dpkg-deb -x "$AGENT" "$OUT/root"
unit="$OUT/root/usr/lib/systemd/system/VTRService.service"
grep -qx 'ExecStart=/usr/bin/vtragent' "$unit" || fail "ExecStart"
grep -qx 'Restart=always' "$unit" || fail "Restart"
grep -qx 'Type=notify' "$unit" || fail "Type"
grep -qx 'AmbientCapabilities=CAP_NET_RAW CAP_SETPCAP' "$unit" || fail "capability"
grep -qx 'SystemCallFilter=@system-service' "$unit" || fail "system call filter"
grep -qx 'User=vantor' "$unit" || fail "user"
if [ -e "$(ls "$OUT"/vantor-console_*.deb 2>/dev/null | head -1)" ]; then
  console=$(dpkg-deb -c "$OUT"/vantor-console_*.deb)
  grep -q ' ./usr/bin/vtrconsole$' <<<"$console" || fail "console binary"
  grep -q ' ./usr/share/man/man1/vtrconsole.1.gz$' <<<"$console" || fail "console manual page"
  # Help > Online Manual opens these.
  grep -q ' ./usr/share/doc/vantor-console/README.md$' <<<"$console" || fail "console README"
  grep -q ' ./usr/share/doc/vantor-console/docs/samples/' <<<"$console" || fail "console docs"
fi
echo "Debian packages OK: $(basename "$AGENT")"
