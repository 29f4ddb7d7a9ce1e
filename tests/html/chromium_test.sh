#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The HTML page of a run in a real browser, at a desktop width (1280 px) and a phone's (390 px), for
# examples/ahci-s3-cycle.json and for a long run (300 requests in a row). Headless Chromium loads each page
# from a file:
#   1. screenshots, in which the colours of the verdict cards, the timeline, the fill chart and the
#      restore grid must show;
#   2. the page with a check appended that runs inside the browser: every element the page needs is
#      present and visible (a size, not hidden, not transparent), the verdict comes before the timeline with
#      the device that is not back first, every timeline marker links to a step block that exists; at
#      390 px nothing is wider than the screen and every "back" cell of the grid lies on it.
# The page itself must fetch nothing: no script, style, font or image from anywhere.
# Usage: chromium_test.sh S3SIM EXAMPLES_DIR  (with S3SIM_HTML_SHOTS=DIR the screenshots are kept there)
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

# The long run: 300 identical requests, the locks, a whole S3 cycle.
/usr/bin/python3 - "$work/long.json" <<'PY'
import json, sys
steps = [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"} for _ in range(300)]
steps += ["dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services", "s3-suspend", "s3-resume",
          {"expect": "restored"}]
json.dump({"description": "300 requests in a row, then a whole S3 cycle",
           "devices": [{"at": "00:1c.0", "kind": "bridge",
                        "registers": [{"offset": "0x3E", "width": 16, "value": "0x0013"}]},
                       {"at": "01:00.0", "kind": "ahci"}],
           "steps": steps}, open(sys.argv[1], "w"))
PY

page() {  # page NAME SCENARIO
  "$s3sim" run "$2" --html "$work/$1.html" -q >"$work/$1.txt" ||
    { cat "$work/$1.txt" >&2; fail "s3sim run --html failed for $2"; }
  if grep -Eiq '(src|href|action)=["'\'']?[a-z]*:|url\(|@import|<script|<link|<iframe|<img' "$work/$1.html"; then
    fail "the page of $2 refers to something outside itself"
  fi
}
page cycle "$examples/ahci-s3-cycle.json"
page long "$work/long.json"

# 1. The screenshots.
shoot() {  # shoot NAME WIDTH
  timeout 120 "$browser" "${flags[@]}" --window-size="$2,2400" --screenshot="$work/$1-$2.png" "file://$work/$1.html" \
    >"$work/shot.log" 2>&1 || { cat "$work/shot.log" >&2; fail "chromium could not take the screenshot of $1 at $2 px"; }
  [[ -s $work/$1-$2.png ]] || { cat "$work/shot.log" >&2; fail "no screenshot of $1 at $2 px"; }
  if [[ -n ${S3SIM_HTML_SHOTS:-} ]]; then mkdir -p "$S3SIM_HTML_SHOTS" && cp "$work/$1-$2.png" "$S3SIM_HTML_SHOTS/"; fi
}
for width in 1280 390; do
  shoot cycle $width
  shoot long $width
done
/usr/bin/python3 - "$work" <<'PY' || fail "a screenshot does not show the page's pictures"
import sys
from PIL import Image
wanted = {
    "a request marker of the timeline": (0x2b, 0x6f, 0xd6),
    "a suspend or resume marker of the timeline": (0x6b, 0x3f, 0xb8),
    "the reserve of the fill chart": (0xfb, 0xe7, 0xc6),
    "the open pages of the fill chart": (0xe6, 0xea, 0xf2),
    "a back card of the verdict": (0xdf, 0xf3, 0xe3),
    "a NOT BACK card of the verdict or cell of the grid": (0xf9, 0xdc, 0xdc),
}
bad = []
for name in ("cycle", "long"):
    for width in (1280, 390):
        shot = Image.open(f"{sys.argv[1]}/{name}-{width}.png").convert("RGB")
        colours = {c for _, c in shot.getcolors(maxcolors=1 << 22)}
        missing = [what for what, rgb in wanted.items() if rgb not in colours]
        if shot.size != (width, 2400) or missing:
            bad.append(f"{name} at {width} px {shot.size} lacks: {', '.join(missing)}")
if bad:
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
PY

# 2. The check inside the page: NEED maps a selector to the number of elements wanted.
check='<script>
(function () {
  var problems = [];
  function visible(e) {
    var r = e.getBoundingClientRect(), s = getComputedStyle(e);
    return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none" && parseFloat(s.opacity) > 0;
  }
  var need = NEED;
  Object.keys(need).forEach(function (selector) {
    var all = document.querySelectorAll(selector);
    if (all.length !== need[selector]) problems.push(selector + ": " + all.length + " found, " + need[selector] + " wanted");
    all.forEach(function (e) { if (!visible(e)) problems.push(selector + " not visible"); });
  });
  document.querySelectorAll("#timeline-chart a.marker").forEach(function (a) {
    var id = (a.getAttribute("href") || "").slice(1);
    if (!document.getElementById(id)) problems.push("a marker links to a missing step " + id);
  });
  var verdict = document.getElementById("verdict"), timeline = document.getElementById("timeline");
  if (!verdict || !timeline || !(verdict.compareDocumentPosition(timeline) & Node.DOCUMENT_POSITION_FOLLOWING)) {
    problems.push("the verdict does not come before the timeline");
  }
  var first = document.querySelector("#verdict .card");
  if (!first || !first.classList.contains("notback")) problems.push("the first card is not a device that is not back");
  var badge = document.getElementById("result");
  if (badge && getComputedStyle(badge).backgroundColor === "rgb(227, 244, 230)") problems.push("the badge is green");
  if (window.innerWidth <= 400) {
    var page = document.documentElement.scrollWidth;
    if (page > window.innerWidth) problems.push("the page is " + page + " px wide on a " + window.innerWidth + " px screen");
    document.querySelectorAll("table.grid td[data-label=back]").forEach(function (td) {
      if (!visible(td)) return;  // behind a closed fold
      var r = td.getBoundingClientRect();
      if (r.right > window.innerWidth + 1) problems.push("a back cell ends at " + r.right + " px, off the screen");
    });
  }
  if (/\\n/.test(document.body.innerText)) problems.push("the page shows an escaped line break");
  var out = document.createElement("pre");
  out.id = "check-result";
  out.textContent = problems.length ? "PROBLEMS: " + problems.join("; ") : "EVERY-ELEMENT-VISIBLE";
  document.body.appendChild(out);
})();
</script>'
inspect() {  # inspect NAME WIDTH NEED
  /usr/bin/python3 - "$work/$1.html" "$work/check-$1.html" "${check/NEED/$3}" <<'PY'
import sys
page = open(sys.argv[1], encoding="utf-8").read()
open(sys.argv[2], "w", encoding="utf-8").write(page.replace("</body>", sys.argv[3] + "\n</body>"))
PY
  timeout 120 "$browser" "${flags[@]}" --window-size="$2,2400" --dump-dom "file://$work/check-$1.html" \
    >"$work/dom.html" 2>"$work/dom.log" || { cat "$work/dom.log" >&2; fail "chromium could not load the page of $1"; }
  local result
  result=$(grep -o '<pre id="check-result">[^<]*' "$work/dom.html" || true)
  [[ $result == *EVERY-ELEMENT-VISIBLE ]] || fail "in the browser, $1 at $2 px: ${result:-the check did not run}"
}
# The cycle: 11 steps, each its own marker and column; per device a card and a grid of what differs (the
# rest folded). The long run: the 300 requests are one marker and one column, their blocks folded.
cycle_need='{"#result": 1, "#counts": 1, "#verdict .card": 2, "#verdict .card.notback li": 2, "#timeline-chart": 1,
  "#timeline-chart a.marker": 11, "#fill-chart": 1, "#fill-chart g.column": 10, "#fill-chart g.move": 1,
  "table.grid[id]": 2, "details.rest": 2, "#warnings li": 1, ".step": 11}'
long_need='{"#result": 1, "#verdict .card": 2, "#timeline-chart a.marker": 8, "#fill-chart g.column": 7,
  "#fill-chart g.move": 1, "details.repeat": 1, "table.grid[id]": 2}'
for width in 1280 390; do
  inspect cycle $width "$cycle_need"
  inspect long $width "$long_need"
done
grep -q '>AHCI x300</text>' "$work/long.html" || fail "the long run's 300 requests are not one marker"
echo "the pages of ahci-s3-cycle.json and of a 300-request run render at 1280 and 390 px, verdict first, every element visible"
