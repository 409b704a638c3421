// The same work as browser_bench with puppeteer-core: a fresh browser per task (same binary,
// same flags), viewport, cookie, navigate, five evaluations, read cookies, close.
// Usage: node puppeteer_bench.js <tabs> <concurrency> <page url> <chrome path> <flags file>
'use strict';
const fs = require('fs');
const puppeteer = require('puppeteer-core');

const [tabs, conc] = [Number(process.argv[2]), Number(process.argv[3])];
const url = process.argv[4];
const exec = process.argv[5];
const flags = fs.readFileSync(process.argv[6], 'utf8').split('\n').filter(Boolean);

// Busy CPU seconds of the whole machine, browsers included, from /proc/stat (ticks of 1/100 s).
const machineCpu = () => {
  const v = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / 100;
};

const pct = (v, p) => {
  if (!v.length) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};

async function oneTab(stats) {
  const a = performance.now();
  const browser = await puppeteer.launch({
    executablePath: exec, ignoreDefaultArgs: true, args: [...flags, 'about:blank'],
    headless: true, defaultViewport: null,
  });
  const page = (await browser.pages())[0];
  const s = performance.now();
  await page.setViewport({ width: 1080, height: 2560, deviceScaleFactor: 1 });
  await page.setCookie({ name: 'sid', value: 'abc', domain: '127.0.0.1', path: '/',
                         expires: Math.floor(Date.now() / 1000) + 31104000 });
  const resp = await page.goto(url, { waitUntil: 'load' });
  if (resp.status() !== 200) throw new Error('status ' + resp.status());
  const n = performance.now();
  for (let k = 0; k < 5; k++) {
    await page.evaluate("document.title + document.querySelectorAll('li').length");
  }
  await page.cookies();
  const e = performance.now();
  await browser.close();
  const c = performance.now();
  stats.start.push(s - a); stats.nav.push(n - s); stats.eval.push(e - n);
  stats.close.push(c - e); stats.total.push(c - a);
}

(async () => {
  const stats = { start: [], nav: [], eval: [], close: [], total: [] };
  let next = 0, failures = 0;
  const cpu0 = process.cpuUsage();
  const ru0 = process.resourceUsage();
  const machine0 = machineCpu();
  const t0 = performance.now();
  const worker = async () => {
    while (next < tabs) {
      next++;
      try { await oneTab(stats); } catch (err) { failures++; console.error('tab failed:', err.message); }
    }
  };
  await Promise.all(Array.from({ length: conc }, worker));
  const wall = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  const ru = process.resourceUsage();
  const switches = ru.voluntaryContextSwitches + ru.involuntaryContextSwitches -
                   ru0.voluntaryContextSwitches - ru0.involuntaryContextSwitches;
  const machineCpuUsed = machineCpu() - machine0;
  // One evaluation round trip on a warm page.
  const browser = await puppeteer.launch({ executablePath: exec, ignoreDefaultArgs: true,
    args: [...flags, 'about:blank'], headless: true, defaultViewport: null });
  const page = (await browser.pages())[0];
  await page.goto(url);
  const rtt = [];
  for (let k = 0; k < 300; k++) {
    const a = performance.now();
    await page.evaluate('1');
    rtt.push(performance.now() - a);
  }
  await browser.close();
  const f = (v) => `${pct(v, 0.5).toFixed(0)} / ${pct(v, 0.95).toFixed(0)}`;
  console.log(`puppeteer  tabs=${tabs} conc=${conc} exec=${exec}`);
  console.log(`  pages/s ${((tabs - failures) / wall).toFixed(2)}  failures ${failures}  node CPU/tab ${((cpu.user + cpu.system) / 1000 / tabs).toFixed(2)} ms  machine CPU/tab ${(machineCpuUsed * 1000 / tabs).toFixed(0)} ms  node context switches/tab ${(switches / tabs).toFixed(0)}`);
  console.log(`  per tab ms (median / p95): start ${f(stats.start)}  navigate ${f(stats.nav)}  evaluate ${pct(stats.eval, .5).toFixed(1)} / ${pct(stats.eval, .95).toFixed(1)}  close ${f(stats.close)}  total ${f(stats.total)}`);
  console.log(`  evaluation round trip ms: median ${pct(rtt, .5).toFixed(3)}  p95 ${pct(rtt, .95).toFixed(3)}`);
  process.exit(failures ? 1 : 0);
})();
