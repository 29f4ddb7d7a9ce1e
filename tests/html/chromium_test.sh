#!/usr/bin/env bash
# The HTML page of examples/ahci-s3-cycle.json in a real browser. Headless Chromium loads it from a file:
#   1. a screenshot, in which the colours of the timeline, the fill chart and the restore grid must show;
#   2. the page with a check appended that runs inside the browser: every element the page needs is
#      present and visible (a size, not hidden, not transparent), one timeline marker per step, each
#      linking to a step block that exists.
# The page itself must fetch nothing: no script, style, font or image from anywhere.
# Usage: chromium_test.sh S3SIM EXAMPLES_DIR
set -euo pipefail
s3sim=$1
examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n $browser ]] || fail "chromium is not on PATH (scripts/install-deps.sh installs Debian's chromium)"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$work/profile")
# Chromium's sandbox cannot run as root.
[[ $(id -u) -ne 0 ]] || flags+=(--no-sandbox)

"$s3sim" run "$examples/ahci-s3-cycle.json" --html "$work/run.html" -q >"$work/run.txt" ||
  { cat "$work/run.txt" >&2; fail "s3sim run --html failed"; }
if grep -Eiq '(src|href|action)=["'\'']?[a-z]*:|url\(|@import|<script|<link|<iframe|<img' "$work/run.html"; then
  fail "the page refers to something outside itself"
fi

# 1. The screenshot.
timeout 120 "$browser" "${flags[@]}" --window-size=1280,2400 --screenshot="$work/shot.png" "file://$work/run.html" \
  >"$work/shot.log" 2>&1 || { cat "$work/shot.log" >&2; fail "chromium could not take the screenshot"; }
[[ -s $work/shot.png ]] || { cat "$work/shot.log" >&2; fail "no screenshot"; }
/usr/bin/python3 - "$work/shot.png" <<'PY' || fail "the screenshot does not show the page's pictures"
import sys
from PIL import Image
shot = Image.open(sys.argv[1]).convert("RGB")
colours = {c for _, c in shot.getcolors(maxcolors=1 << 20)}
wanted = {
    "a request marker of the timeline": (0x2b, 0x6f, 0xd6),
    "a suspend or resume marker of the timeline": (0x6b, 0x3f, 0xb8),
    "the reserve of the fill chart": (0xfb, 0xe7, 0xc6),
    "the open pages of the fill chart": (0xe6, 0xea, 0xf2),
    "a back cell of the restore grid": (0xdf, 0xf3, 0xe3),
    "a NOT BACK cell of the restore grid": (0xf9, 0xdc, 0xdc),
}
missing = [name for name, rgb in wanted.items() if rgb not in colours]
if shot.size != (1280, 2400) or missing:
    print("screenshot", shot.size, "lacks:", ", ".join(missing), file=sys.stderr)
    sys.exit(1)
PY

# 2. The check inside the page.
check='<script>
(function () {
  var problems = [];
  function visible(e) {
    var r = e.getBoundingClientRect(), s = getComputedStyle(e);
    return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none" && parseFloat(s.opacity) > 0;
  }
  var need = {"#result": 1, "#counts": 1, "#timeline-chart": 1, "#timeline-chart a.marker": 11, "#fill-chart": 1,
              "#fill-chart g.column": 10, "#fill-chart g.move": 1, "table.grid": 2, "#warnings li": 1, ".step": 11};
  Object.keys(need).forEach(function (selector) {
    var all = document.querySelectorAll(selector);
    if (all.length !== need[selector]) problems.push(selector + ": " + all.length + " found, " + need[selector] + " wanted");
    all.forEach(function (e) { if (!visible(e)) problems.push(selector + " not visible"); });
  });
  document.querySelectorAll("#timeline-chart a.marker").forEach(function (a) {
    var id = (a.getAttribute("href") || "").slice(1);
    if (!document.getElementById(id)) problems.push("a marker links to a missing step " + id);
  });
  var out = document.createElement("pre");
  out.id = "check-result";
  out.textContent = problems.length ? "PROBLEMS: " + problems.join("; ") : "EVERY-ELEMENT-VISIBLE";
  document.body.appendChild(out);
})();
</script>'
/usr/bin/python3 - "$work/run.html" "$work/check.html" "$check" <<'PY'
import sys
page = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "w", encoding="utf-8").write(page.replace("</body>", sys.argv[3] + "\n</body>"))
PY
timeout 120 "$browser" "${flags[@]}" --window-size=1280,2400 --dump-dom "file://$work/check.html" \
  >"$work/dom.html" 2>"$work/dom.log" || { cat "$work/dom.log" >&2; fail "chromium could not load the page"; }
result=$(grep -o '<pre id="check-result">[^<]*' "$work/dom.html" || true)
[[ $result == *EVERY-ELEMENT-VISIBLE ]] || fail "in the browser: ${result:-the check did not run}"
echo "the page of ahci-s3-cycle.json renders its timeline, fill chart and restore grid, every element visible"
