#!/usr/bin/env bash
# A script that lays out NAME in the cache removes the layouts of NAME that
# other versions of the scripts made and that no script has used for 30
# days, and keeps the rest: one used lately, one that a script holds now,
# and another NAME's whose name begins alike.
# shellcheck source=../harness/harness.sh
. "$(dirname "$0")/../harness/harness.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
layouts=$tmp/cache/layouts
mkdir -p "$tmp/scripts" "$layouts" || fail "cannot make the test's folders"
cp "$top/scripts/layout.sh" "$tmp/scripts/"
cat >"$tmp/scripts/lay-out.sh" <<'SCRIPT'
#!/usr/bin/env bash
. "$(dirname "$0")/layout.sh"
dir=
shared_layout tool "what it is made of"
exit 1  # lays nothing out, and so links nothing
SCRIPT
chmod +x "$tmp/scripts/lay-out.sh"

layout() { # NAME DAYS: a layout whose lock was last opened DAYS ago
  mkdir "$layouts/$1" && : >"$layouts/$1/file" && touch -d "$2 days ago" "$layouts/$1.lock"
}
layout tool-00000000000000aa 40
layout tool-00000000000000bb 2
layout tool-00000000000000cc 40
layout tool-arm64-00000000000000dd 40
exec 7>>"$layouts/tool-00000000000000cc.lock"
flock 7 || fail "cannot hold a layout's lock"

TENSUM_CACHE=$tmp/cache "$tmp/scripts/lay-out.sh"
ls "$layouts"
[ ! -e "$layouts/tool-00000000000000aa" ] || fail "a layout unused for 40 days was kept"
for kept in tool-00000000000000bb tool-00000000000000cc tool-arm64-00000000000000dd; do
  [ -e "$layouts/$kept/file" ] || fail "$kept was removed"
done
[ "$(find "$layouts" -maxdepth 1 -name 'tool-*' -type d | wc -l)" -eq 3 ] || fail "the script laid a folder out"
