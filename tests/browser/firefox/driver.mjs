// A line-per-command bridge to firefox-esr over WebDriver BiDi, so that the
// Python test drives Firefox as it drives chromium: each line on standard
// input is one JSON command, each line on standard output its answer.
//   {"goto": url, "init": script}  -> {"ok": true} (the script, when given, runs
//                            before the scripts of every page the tab loads)
//   {"eval": expression}     -> {"value": ...} (promises awaited) or {"error": text}
//   {"eval": expression, "frame": text}  the same in the frame whose address holds text
//   {"key": "s", "ctrl": true}
//   {"type": text}           key presses that type the text
//   {"click": selector}
//   {"console": true}        -> {"value": [lines]}
//   {"goto": url, "new": true} -> {"ok": true, "page": n}: in a new tab
//   {"close": true}          closes the tab
// Each command goes to the first tab, or to tab "page": n.
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const browser = await puppeteer.launch({
  browser: 'firefox',
  protocol: 'webDriverBiDi',
  executablePath: process.env.SCRIVLANE_FIREFOX || '/usr/bin/firefox-esr',
  headless: true,
  userDataDir: process.env.SCRIVLANE_FIREFOX_PROFILE,
  extraPrefsFirefox: {
    // file:// pages may send the browser on to http://127.0.0.1 as they do elsewhere
    'network.proxy.allow_hijacking_localhost': false,
  },
});
const pages = [];
const said = [];
async function newPage() {
  const p = await browser.newPage();
  p.on('console', (m) => said.push(m.text()));
  p.on('pageerror', (e) => said.push('error: ' + e.message));
  pages.push(p);
  return pages.length - 1;
}
await newPage();

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
out({ ready: true });
for await (const line of createInterface({ input: process.stdin })) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    out({ error: 'not JSON' });
    continue;
  }
  try {
    let n = cmd.page || 0;
    if (cmd.goto && cmd.new) n = await newPage();
    const page = pages[n];
    if (!page) throw new Error('no tab ' + n);
    if (cmd.close) {
      await page.close({ runBeforeUnload: false });
      pages[n] = null;
      out({ ok: true });
    } else if (cmd.goto) {
      if (cmd.init) await page.evaluateOnNewDocument(cmd.init);
      // A launch page sends the browser on at once, and its own load may
      // then never be reported: the answer comes once the tab is elsewhere
      // (the test waits for the page it ends on), at the latest in 3 s.
      let settled = false;
      page.goto(cmd.goto).catch(() => {}).then(() => { settled = true; });
      for (const end = Date.now() + 3000; !settled && Date.now() < end;) {
        if (page.url() !== 'about:blank' && page.url() !== cmd.goto) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      out({ ok: true, page: n });
    } else if (cmd.eval !== undefined) {
      const where = cmd.frame ? page.frames().find((f) => f.url().includes(cmd.frame)) : page;
      if (!where) throw new Error('no frame at ' + cmd.frame);
      const value = await where.evaluate((src) => Promise.resolve((0, eval)(src)), cmd.eval);
      out({ value: value === undefined ? null : value });
    } else if (cmd.key) {
      if (cmd.ctrl) await page.keyboard.down('Control');
      await page.keyboard.press(cmd.key);
      if (cmd.ctrl) await page.keyboard.up('Control');
      out({ ok: true });
    } else if (cmd.type !== undefined) {
      await page.keyboard.type(cmd.type);
      out({ ok: true });
    } else if (cmd.click) {
      await page.click(cmd.click);
      out({ ok: true });
    } else if (cmd.console) {
      out({ value: said });
    } else if (cmd.quit) {
      break;
    } else {
      out({ error: 'unknown command' });
    }
  } catch (e) {
    out({ error: String(e && e.message || e) });
  }
}
await browser.close();
