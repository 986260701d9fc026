// Node's own URL parser on the URL comparison's input file: prints processor nanoseconds per URL
// (the whole process's, garbage collection included).
//   node url_node.js <file> <rounds>
"use strict";
const fs = require("fs");
const [file, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 200);
const cases = fs.readFileSync(file, "utf8").split("\n")
  .filter((line) => line !== "" && !line.startsWith("#"))
  .map((line) => { const tab = line.indexOf("\t"); return [line.slice(0, tab), line.slice(tab + 1)]; });
let sink = 0;
function round() {
  for (const [base, input] of cases) {
    try {
      const u = base === "" ? new URL(input) : new URL(input, base);
      sink += u.href.length;
    } catch { sink += 1; }
  }
}
for (let i = 0; i < Math.max(20, rounds / 10); ++i) round();
const t0 = process.cpuUsage();
for (let i = 0; i < rounds; ++i) round();
const used = process.cpuUsage(t0);
console.log(`${((used.user + used.system) * 1000) / (rounds * cases.length)} ${sink}`);
