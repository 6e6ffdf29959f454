// The style sheet of the agent's pages (/style.css): system fonts only, light and dark
// as the browser prefers, one column on a phone and a grid on a wider screen.

#include "Core.Web.Page.h"

namespace {

// The colours are custom properties on :root, and the dark block redefines only those, so a rule
// must name a variable to follow the scheme. Order matters where specificity is equal: the dark
// block must follow the first :root, and the narrow-screen rule for chart text must follow the
// plain one. That text is sized in the chart's 600 units: drawn 300 pixels wide, 13 comes out as
// 6.5 pixels and 20 as 10. Class sr clips a block to one pixel because display:none would hide it
// from screen readers too.
const char *const StyleSheet = R"CSS(:root{color-scheme:light dark;
--bg:#f6f7f9;--fg:#1b1f24;--muted:#5b6470;--card:#fff;--line:#d8dde3;--accent:#0b62c4;
--down:#0b62c4;--up:#b4530b;--med:#12263f;--idle:#2e7d32;--loaded:#b4530b;
--q0:#4a90d9;--q1:#e0a800;--q2:#e36b0a;--q3:#c62828;--error:#b00020;--ok:#1e7e34}
@media (prefers-color-scheme:dark){:root{--bg:#111418;--fg:#e6e9ed;--muted:#9aa4af;
--card:#1b2027;--line:#343b45;--accent:#6cb0ff;--down:#6cb0ff;--up:#ffa65c;--med:#f2f5f8;
--idle:#7bd389;--loaded:#ffa65c;--q0:#4f8fd6;--q1:#e6c229;--q2:#f08a3c;--q3:#ef5350;
--error:#ff6b7a;--ok:#7bd389}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);
font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","DejaVu Sans",sans-serif}
header{display:flex;flex-wrap:wrap;align-items:center;justify-content:space-between;gap:.5rem;
padding:.75rem 1rem;border-bottom:1px solid var(--line);background:var(--card)}
h1{font-size:1.25rem;margin:0}
h2{font-size:1.1rem;margin:0 0 .5rem}
h3{font-size:1rem;margin:1rem 0 .25rem}
main{max-width:72rem;margin:0 auto;padding:.75rem;display:grid;gap:.75rem}
section{background:var(--card);border:1px solid var(--line);border-radius:.5rem;padding:.75rem;
min-width:0}
.periods{display:flex;gap:.25rem;list-style:none;margin:0;padding:0}
.periods a{display:block;padding:.35rem .8rem;border-radius:999px;color:var(--accent);
text-decoration:none;border:1px solid var(--line)}
.periods a[aria-current=page]{background:var(--accent);color:var(--card);border-color:var(--accent)}
.periods a:focus-visible,button:focus-visible,input:focus-visible{outline:3px solid var(--accent);
outline-offset:2px}
.figures{display:grid;grid-template-columns:repeat(auto-fill,minmax(9.5rem,1fr));gap:.5rem;margin:0}
.figures div{border-left:3px solid var(--line);padding-left:.5rem}
dt{font-size:.8rem;color:var(--muted)}
dd{margin:0;font-weight:600;overflow-wrap:anywhere}
.figures .note{grid-column:1/-1}
.note dd{font-weight:400}
#verdict,#problem,#budget-note{color:var(--error)}
.range{margin:-.25rem 0 .5rem;color:var(--muted);font-size:.9rem}
.actions{display:flex;flex-wrap:wrap;gap:.5rem;margin-top:.75rem}
form{margin:0}
button{font:inherit;padding:.5rem 1rem;border-radius:.4rem;border:1px solid var(--accent);
background:var(--accent);color:var(--card);cursor:pointer;min-height:2.75rem}
button.quiet{background:transparent;color:var(--accent)}
button:disabled{opacity:.5;cursor:not-allowed}
.notice{margin:0;padding:.6rem .75rem;border-radius:.5rem;border:1px solid var(--ok);color:var(--ok);
background:var(--card)}
.error{color:var(--error)}
.login{max-width:24rem}
.login form{display:grid;gap:.5rem;background:var(--card);border:1px solid var(--line);
border-radius:.5rem;padding:1rem}
input{font:inherit;padding:.5rem;border-radius:.4rem;border:1px solid var(--line);
background:var(--bg);color:var(--fg);min-height:2.75rem}
.hint{color:var(--muted);font-size:.9rem}
svg.chart{display:block;width:100%;height:auto;max-height:22rem}
.chart .grid line{stroke:var(--line);stroke-width:1}
.chart .ticks line{stroke:var(--muted)}
.chart text{fill:var(--muted);font-size:13px}
.chart .v{text-anchor:end}
.chart .t,.chart .none{text-anchor:middle}
.chart path{fill:none;stroke-width:2;stroke-linejoin:round}
.chart .b80,.chart .b50{stroke:none}
.b80.q0{fill:var(--q0);opacity:.3}.b50.q0{fill:var(--q0);opacity:.6}
.b80.q1{fill:var(--q1);opacity:.45}.b50.q1{fill:var(--q1);opacity:.8}
.b80.q2{fill:var(--q2);opacity:.45}.b50.q2{fill:var(--q2);opacity:.8}
.b80.q3{fill:var(--q3);opacity:.5}.b50.q3{fill:var(--q3);opacity:.85}
.chart .med{stroke:var(--med);stroke-width:1.5}
.chart .outage{fill:var(--q3);stroke:none}.key.outage{background:var(--q3)}
.chart .down{stroke:var(--down)}.chart .up{stroke:var(--up)}
.chart .idle{stroke:var(--idle)}.chart .loaded{stroke:var(--loaded)}
.legend{display:flex;flex-wrap:wrap;gap:.25rem 1rem;list-style:none;margin:.25rem 0 0;padding:0;
font-size:.85rem;color:var(--muted)}
.key{display:inline-block;width:1rem;height:.7rem;margin-right:.3rem;vertical-align:middle;
border-radius:2px}
.key.med{height:3px;background:var(--med)}.key.down{height:3px;background:var(--down)}
.key.up{height:3px;background:var(--up)}.key.idle{height:3px;background:var(--idle)}
.key.loaded{height:3px;background:var(--loaded)}
.key.q0{background:var(--q0)}.key.q1{background:var(--q1)}.key.q2{background:var(--q2)}
.key.q3{background:var(--q3)}.key.b80.q0{opacity:.3}.key.b50.q0{opacity:.6}
table{border-collapse:collapse;width:100%;font-size:.9rem}
caption{text-align:left;color:var(--muted);padding-bottom:.25rem}
th,td{padding:.3rem .5rem;border-bottom:1px solid var(--line);text-align:left}
td{font-variant-numeric:tabular-nums}
.sr{position:absolute;width:1px;height:1px;padding:0;margin:-1px;overflow:hidden;
clip:rect(0 0 0 0);white-space:nowrap;border:0}
@media (max-width:40rem){.chart text{font-size:20px}}
@media (min-width:60rem){main{grid-template-columns:1fr 1fr}
main>section:nth-of-type(n+3),main>.notice{grid-column:1/-1}}
@media (prefers-reduced-motion:reduce){*{transition:none!important}}
)CSS";

} // namespace

// The class names in the sheet are a contract with the chart code, which writes no colours of its
// own. A path of class "b80 q2" takes its fill from .b80.q2, whose two classes outrank the
// fill:none of .chart path; a path of a class without rules has neither fill nor stroke and stays
// invisible. The .key rules repeat the names with a background instead of a fill, so a renamed
// class must change in both sets of rules and in the chart code.
const std::string &WebStyleSheet() {
  // Built from the literal on the first call and kept until the program ends. C++ initialises a
  // local static once even when several threads arrive together, and the text is const afterwards,
  // so concurrent readers need no lock.
  static const std::string Sheet = StyleSheet;
  // The reference names the static and not a temporary, so a caller may keep it; one that wants to
  // change the text must copy it first.
  return Sheet;
}
