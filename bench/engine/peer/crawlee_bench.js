// The engine benchmark's film tree crawled by Crawlee's PuppeteerCrawler, for comparison: list
// pages 1..n, the detail pages they link (a.film-link), the download pages those link
// (a.dl-link), with the six login cookies of the download task set on each download page before
// it loads, the same fields read as the task definitions read them, and each download page's
// torrent fetched with those cookies. Every download page is checked for the logged-in content;
// the ones that show the login tip instead are counted ("without login").
//
// Usage: node crawlee_bench.js <list pages> <concurrency> <default|flags> [chrome path] [flags file]
//   default: the library's defaults (one shared browser, its own launch flags, fingerprints;
//            as root, its switch that turns the browser sandbox off).
//   flags:   the same crawler, the browser started with exactly the flags of the file (one a
//            line, as browser_bench --print-flags prints them) instead of the library's.
// The demo site must be on 127.0.0.1:18088.
//
// Prints the record of engine_bench: pages, seconds, pages per second, this process's CPU per
// page, the whole machine's busy CPU per page (/proc/stat) and the process tree's CPU per page:
// this process and every process it started, directly or not, browsers and their helpers
// included. Chromium's helpers outlive its main process and would be re-parented out of reach,
// so the script runs as a child subreaper (re-started under a small python3 step that sets it,
// as engine_bench sets it on itself): the ended children that node reaped count in this
// process's cutime/cstime, the rest stay zombies under it and their own /proc/<pid>/stat
// (utime + stime + cutime + cstime) is added, once the browsers have exited.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

if (process.env.CRAWLEE_BENCH_SUBREAPER !== '1') {
  const become = 'import ctypes, os, sys\n' +
    'if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0: sys.exit("PR_SET_CHILD_SUBREAPER failed")\n' +
    'os.execv(sys.argv[1], sys.argv[1:])\n';
  const r = spawnSync('python3', ['-c', become, process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit', env: { ...process.env, CRAWLEE_BENCH_SUBREAPER: '1' },
  });
  process.exit(r.status ?? 1);
}

const listPages = Number(process.argv[2] || 1);
const concurrency = Number(process.argv[3] || 5);
const variant = process.argv[4] || 'default';
if (!(listPages >= 1) || !(concurrency >= 1) || !['default', 'flags'].includes(variant)) {
  console.error('usage: node crawlee_bench.js <list pages> <concurrency> <default|flags> [chrome path] [flags file]');
  process.exit(2);
}
const findOnPath = (name) => {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
};
const chrome = process.argv[5] || findOnPath('headless-shell') || findOnPath('chromium');
if (!chrome) {
  console.error('no headless-shell or chromium on the search path');
  process.exit(2);
}
let flags = null;
if (variant === 'flags') {
  if (!process.argv[6]) {
    console.error('the flags variant needs a flags file');
    process.exit(2);
  }
  flags = fs.readFileSync(process.argv[6], 'utf8').split('\n').filter(Boolean);
}

// The crawler's storage (request queue, dataset, key-value store) lives in memory; the folder it
// would otherwise use is a temporary one, removed at the end.
const storageDir = fs.mkdtempSync(path.join(os.tmpdir(), 'crawlee-bench-'));
process.env.CRAWLEE_STORAGE_DIR = storageDir;
process.env.CRAWLEE_PERSIST_STORAGE = 'false';
const removeStorage = () => fs.rmSync(storageDir, { recursive: true, force: true });
process.on('exit', removeStorage);

const { PuppeteerCrawler, Configuration, log } = require('crawlee');
const puppeteer = require('puppeteer-core');

log.setLevel(log.LEVELS.WARNING);

const site = 'http://127.0.0.1:18088';
// The cookies of the download page task (task 3), as it sets them before each download page.
const loginCookies = [
  ['uid', '10086'], ['token', 'd3m0-t0k3n-2024'], ['session_id', 'trawlmate-demo-session'],
  ['vip', '1'], ['login_time', '1700000000'], ['sign', '5f4dcc3b5aa765d61d8327deb882cf99'],
].map(([name, value]) => ({ name, value, domain: '127.0.0.1', path: '/' }));
const cookieHeader = loginCookies.map((c) => `${c.name}=${c.value}`).join('; ');

const ticks = 100;  // USER_HZ: /proc/stat and /proc/<pid>/stat count in 1/100 s
// Busy CPU seconds of the whole machine, browsers included, from /proc/stat.
const machineCpu = () => {
  const v = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / ticks;
};
// The fields of /proc/<pid>/stat after the command name: [0] is the state, [11..14] are utime,
// stime, cutime and cstime (fields 14..17 of the file).
const statOf = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
};
const cpuOf = (f) => (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / ticks;
const childPids = () => {
  const pids = [];
  for (const t of fs.readdirSync('/proc/self/task')) {
    try {
      pids.push(...fs.readFileSync(`/proc/self/task/${t}/children`, 'utf8').split(' ').filter(Boolean));
    } catch { /* the thread ended */ }
  }
  return pids;
};
// Children still running (not zombies).
const liveChildren = () => childPids().filter((pid) => {
  try { return statOf(pid)[0] !== 'Z'; } catch { return false; }
});
// CPU seconds of this process, its reaped children, and its zombie children with theirs. Read
// in one synchronous go, so that node reaps nothing in between.
const treeCpu = () => {
  let total = cpuOf(statOf('self'));
  for (const pid of childPids()) {
    try {
      const f = statOf(pid);
      if (f[0] === 'Z') total += cpuOf(f);
    } catch { /* gone */ }
  }
  return total;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the task definitions read on each kind of page.
const readDetail = () => {
  const meta = (label) => {
    const tr = [...document.querySelectorAll('table.film-meta tr')]
      .find((r) => r.querySelector('th').textContent.trim() === label);
    return tr ? tr.querySelector('td').textContent.trim() : null;
  };
  return {
    film_id: Number(meta('影片编号')),
    title: document.querySelector('h1.film-title')?.textContent.trim(),
    director: meta('导演'), year: Number(meta('上映年份')), region: meta('地区'), score: meta('评分'),
    downloads: [...document.querySelectorAll('.download-box a.dl-link')].map((a) => ({
      name: a.textContent.trim(), download_page: a.getAttribute('href'),
    })),
  };
};
const readDownload = () => {
  const text = (sel) => document.querySelector(sel)?.textContent.trim() ?? null;
  return {
    loginTip: document.querySelector('.login-tip') !== null,
    title: text('h1.dl-title'), source_id: text('#source-id'), film_id: Number(text('#film-id')),
    quality: text('#quality'), file_size: text('#file-size'),
    sources: [...document.querySelectorAll('table.source-table tbody tr')].map((tr) => ({
      label: tr.querySelector('td.src-label').textContent.trim(),
      link: tr.querySelector('a').getAttribute('href'),
    })),
  };
};

(async () => {
  let stored = 0, withoutLogin = 0, torrentsFailed = 0;
  const launchOptions = { executablePath: chrome, defaultViewport: { width: 1080, height: 2560, deviceScaleFactor: 1 } };
  // The first page's URL too, as puppeteer adds it to its own flags (headless-shell waits without).
  if (flags) Object.assign(launchOptions, { ignoreDefaultArgs: true, args: [...flags, 'about:blank'] });
  // Chromium refuses to start as root with its sandbox on; the library's own switch turns it off.
  const config = new Configuration({ persistStorage: false, disableBrowserSandbox: process.getuid() === 0 });
  const crawler = new PuppeteerCrawler({
    launchContext: { launcher: puppeteer, launchOptions },
    minConcurrency: concurrency,
    maxConcurrency: concurrency,
    preNavigationHooks: [
      async ({ page, request }) => {
        if (request.label === 'DOWNLOAD') await page.setCookie(...loginCookies);
      },
    ],
    async requestHandler({ page, request, enqueueLinks, pushData }) {
      if (request.label === 'LIST') {
        await enqueueLinks({ selector: 'ul.film-list li.film-item a.film-link', label: 'DETAIL' });
      } else if (request.label === 'DETAIL') {
        await pushData(await page.evaluate(readDetail));
        await enqueueLinks({ selector: '.download-box a.dl-link', label: 'DOWNLOAD' });
      } else {
        const d = await page.evaluate(readDownload);
        const expected = request.url.match(/download\/(\d+-\d+)\.html/)[1];
        if (d.loginTip || d.source_id !== expected) {
          withoutLogin++;
          console.error(`without login: ${request.url}`);
          return;
        }
        const torrent = d.sources.find((s) => s.link.includes('.torrent'));
        try {
          const resp = await fetch(site + torrent.link, { headers: { Cookie: cookieHeader } });
          const body = Buffer.from(await resp.arrayBuffer());
          if (resp.status !== 200 || body[0] !== 0x64 /* 'd' */) throw new Error(`status ${resp.status}`);
          torrent.bytes = body.length;
        } catch (err) {
          torrentsFailed++;
          console.error(`torrent ${torrent.link}: ${err.message}`);
        }
        await pushData(d);
      }
      stored += request.label === 'LIST' ? 0 : 1;
    },
    failedRequestHandler({ request }, err) {
      console.error(`failed: ${request.url}: ${err.message}`);
    },
  }, config);

  const starts = [];
  for (let p = 1; p <= listPages; p++) starts.push({ url: `${site}/film/list/${p}.html`, label: 'LIST' });

  const tree0 = treeCpu();
  const cpu0 = process.cpuUsage();
  const machine0 = machineCpu();
  const t0 = performance.now();
  const stats = await crawler.run(starts);
  const wall = (performance.now() - t0) / 1000;
  const machine = machineCpu() - machine0;
  const own = process.cpuUsage(cpu0);
  // The browsers are closed by the end of run(); wait until every process under this one has
  // ended, and a little more for node to reap the ones it started itself.
  for (let i = 0; i < 100 && liveChildren().length; i++) await sleep(50);
  const lingering = liveChildren().length;
  await sleep(200);
  const tree = treeCpu() - tree0;
  const pages = stats.requestsFinished;
  const failed = stats.requestsFailed;
  const per = (s) => (pages ? (s * 1000) / pages : 0);
  console.log(
    `crawlee round=1 workers=${concurrency} pages=${pages} failed=${failed} stored entries=${stored}` +
      ` variant=${variant} without login=${withoutLogin} torrents failed=${torrentsFailed}\n` +
      `  pages/s ${(pages / wall).toFixed(2)}  seconds ${wall.toFixed(2)}` +
      `  our CPU/page ${per((own.user + own.system) / 1e6).toFixed(2)} ms` +
      `  machine CPU/page ${per(machine).toFixed(0)} ms  process tree CPU/page ${per(tree).toFixed(0)} ms` +
      (lingering ? `  (${lingering} child processes still running: tree figure short)` : ''));
  removeStorage();
  process.exit(failed || withoutLogin || torrentsFailed || pages !== 13 * listPages ? 1 : 0);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
