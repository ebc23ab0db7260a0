// kivo-dap as an editor meets it: a Debug Adapter Protocol client from npm
// drives the adapter over its standard input and output, against a real
// kivo-run running the stepper application (stepper.st).
//
// Environment: KIVO_DAP (the adapter), KIVO_RUN (the runtime),
// KIVO_DAP_IMAGE (stepper.kvu, with its manifest beside it),
// KIVO_DAP_TWO_PROGRAMS (the two-tasks example) and KIVO_DAP_CHANGE_BEFORE,
// KIVO_DAP_CHANGE_AFTER, KIVO_DAP_CHANGE_TASKS (an application before and
// after a change, and one with a second program that the change removes).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const adapter = process.env.KIVO_DAP;
const runtime = process.env.KIVO_RUN;
const image = process.env.KIVO_DAP_IMAGE;
const source = path.join(__dirname, 'stepper.st');
const lines = fs.readFileSync(source, 'utf8').split('\n');

/** The line (1-based) whose text holds the marker "(* @NAME". */
function line(name) {
  const at = lines.findIndex((l) => l.includes(`(* @${name}`));
  assert.ok(at >= 0, `marker @${name} in stepper.st`);
  return at + 1;
}

function client() {
  // The client starts "RUNTIME EXECUTABLE": the adapter, with the kivo-run to launch.
  const dc = new DebugClient(adapter, `--runtime=${runtime}`, 'kivo');
  dc.defaultTimeout = 10000;
  // Stops are kept from the start: one may come before the request that
  // waits for it has been answered (a breakpoint hit during configuration).
  dc.stops = [];
  dc.on('stopped', (e) => {
    dc.stops.push(e);
    if (dc.wake) dc.wake();
  });
  return dc;
}

/** The next stopped event, waited for at most 10 s. */
async function nextStop(dc) {
  const deadline = Date.now() + 10000;
  while (dc.stops.length === 0) {
    assert.ok(Date.now() < deadline, 'no stopped event within 10 s');
    await new Promise((resolve) => {
      dc.wake = resolve;
      setTimeout(resolve, 100);
    });
  }
  return dc.stops.shift();
}

const launchArgs = { image, args: ['--period', '20ms', '--quiet'] };

async function top(dc, threadId = 1) {
  const st = await dc.stackTraceRequest({ threadId });
  return st.body.stackFrames;
}

async function expectStop(dc, reason, lineNo, pou) {
  const stopped = await nextStop(dc);
  assert.equal(stopped.body.reason, reason);
  const frames = await top(dc, stopped.body.threadId);
  assert.equal(frames[0].line, lineNo, `stopped at line ${frames[0].line} of ${frames[0].name}`);
  if (pou) assert.equal(frames[0].name, pou);
  return frames;
}

async function value(dc, frames, expression) {
  const r = await dc.evaluateRequest({ expression, frameId: frames[0].id, context: 'hover' });
  return r.body.result;
}

/** Resolves once the client has connected and been told the breakpoints. */
async function start(dc, request, args, breakpoints) {
  await dc.start();
  const initialized = dc.waitForEvent('initialized');
  await dc.initializeRequest({ adapterID: 'kivo', linesStartAt1: true, columnsStartAt1: true });
  await (request === 'launch' ? dc.launchRequest(args) : dc.attachRequest(args));
  await initialized;
  const set = await dc.setBreakpointsRequest({ source: { path: source }, breakpoints });
  await dc.configurationDoneRequest();
  return set.body.breakpoints;
}

test('stops at a breakpoint by file and line and shows the stack and the variables', async () => {
  const dc = client();
  try {
    // A line without a statement moves to the next, and says so.
    const placed = await start(dc, 'launch', launchArgs, [{ line: line('blank') }]);
    assert.equal(placed[0].verified, true);
    assert.equal(placed[0].line, line('call-fb'));
    assert.match(placed[0].message, /moved from line/);

    const frames = await expectStop(dc, 'breakpoint', line('call-fb'), 'Main');
    assert.equal(frames.length, 1);
    assert.equal(frames[0].source.path, source);
    const threads = await dc.threadsRequest();
    assert.deepEqual(threads.body.threads.map((t) => t.name), ['Main']);

    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    assert.deepEqual(scopes.map((s) => s.name), ['Program Main', 'Globals', 'Retained globals']);
    const vars = (await dc.variablesRequest({ variablesReference: scopes[0].variablesReference })).body.variables;
    const byName = Object.fromEntries(vars.map((v) => [v.name, v]));
    const cnt = Number(byName.cnt.value);
    assert.ok(cnt >= 1);
    // pos.x was set from cnt in the cycle before.
    assert.equal(byName.pos.value, `(x := ${cnt - 1}, y := 0)`);
    const pos = (await dc.variablesRequest({ variablesReference: byName.pos.variablesReference })).body.variables;
    assert.deepEqual(pos.map((v) => [v.name, v.value, v.evaluateName]), [['x', String(cnt - 1), 'pos.x'], ['y', '0', 'pos.y']]);
    assert.equal(byName.hist.indexedVariables, 4);
    const hist = (await dc.variablesRequest({ variablesReference: byName.hist.variablesReference })).body.variables;
    assert.deepEqual(hist.map((v) => v.name), ['[0]', '[1]', '[2]', '[3]']);
    // The block has been called once in each cycle before this one.
    const calls = cnt - 1;
    assert.equal(byName.counter.value, `(step := ${calls > 0 ? 2 : 0}, total := ${2 * calls}, calls := ${calls})`);
    const globals = (await dc.variablesRequest({ variablesReference: scopes[1].variablesReference })).body.variables;
    assert.deepEqual(globals.map((v) => [v.name, v.value]), [['gLimit', '100']]);

    // Hovers and watches name variables as the source does.
    assert.equal(await value(dc, frames, 'cnt'), String(cnt));
    assert.equal(await value(dc, frames, 'Main.pos.x'), String(cnt - 1));
    assert.equal(await value(dc, frames, 'hist[0]'), hist[0].value);
    assert.equal(await value(dc, frames, '.gLimit'), '100');
    await assert.rejects(dc.evaluateRequest({ expression: 'nosuch', frameId: frames[0].id }), /no variable nosuch/);
  } finally {
    await dc.stop();
  }
});

test('steps in, out and over across function blocks and cycles', async () => {
  const dc = client();
  try {
    await start(dc, 'launch', launchArgs, [{ line: line('call-fb') }]);
    let frames = await expectStop(dc, 'breakpoint', line('call-fb'), 'Main');
    const cnt = Number(await value(dc, frames, 'cnt'));
    await dc.setBreakpointsRequest({ source: { path: source }, breakpoints: [] });

    await dc.stepInRequest({ threadId: 1 });
    frames = await expectStop(dc, 'step', line('fb-first'), 'Counter');
    assert.deepEqual(frames.map((f) => [f.name, f.line]), [['Counter', line('fb-first')], ['Main', line('call-fb')]]);
    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    assert.equal(scopes[0].name, 'Instance of Counter');
    const members = (await dc.variablesRequest({ variablesReference: scopes[0].variablesReference })).body.variables;
    assert.deepEqual(members.map((v) => v.name), ['step', 'total', 'calls']);
    assert.equal(members[0].value, '2');

    await dc.nextRequest({ threadId: 1 });
    await expectStop(dc, 'step', line('fb-last'), 'Counter');
    await dc.stepOutRequest({ threadId: 1 });
    frames = await expectStop(dc, 'step', line('call-fn'), 'Main');
    assert.equal(frames.length, 1);
    await dc.nextRequest({ threadId: 1 });
    await expectStop(dc, 'step', line('pos'), 'Main');

    // Over the end of the cycle into the next one.
    await dc.setBreakpointsRequest({ source: { path: source }, breakpoints: [{ line: line('last') }] });
    await dc.continueRequest({ threadId: 1 });
    await expectStop(dc, 'breakpoint', line('last'), 'Main');
    await dc.setBreakpointsRequest({ source: { path: source }, breakpoints: [] });
    await dc.nextRequest({ threadId: 1 });
    frames = await expectStop(dc, 'step', line('inc'), 'Main');
    assert.equal(Number(await value(dc, frames, 'cnt')), cnt, 'cnt is incremented on this line');
    await dc.nextRequest({ threadId: 1 });
    await expectStop(dc, 'step', line('call-fb'), 'Main');
    // Over a function block call, which is not entered.
    await dc.nextRequest({ threadId: 1 });
    frames = await expectStop(dc, 'step', line('call-fn'), 'Main');
    assert.equal(Number(await value(dc, frames, 'cnt')), cnt + 1);

    // Pause stops a running program at its next line.
    await dc.continueRequest({ threadId: 1 });
    await dc.pauseRequest({ threadId: 1 });
    const paused = await nextStop(dc);
    assert.equal(paused.body.reason, 'pause');
  } finally {
    await dc.stop();
  }
});

test('stops at a conditional breakpoint once it holds, refuses what the runtime cannot test, logs logpoints', async () => {
  const dc = client();
  try {
    await start(dc, 'launch', launchArgs, [{ line: line('inc') }]);
    let frames = await expectStop(dc, 'breakpoint', line('inc'), 'Main');
    const target = Number(await value(dc, frames, 'cnt')) + 4;

    const outputs = [];
    dc.on('output', (e) => outputs.push(e.body));
    const placed = (
      await dc.setBreakpointsRequest({
        source: { path: source },
        breakpoints: [
          { line: line('pos'), condition: `Main.cnt >= ${target}` },
          { line: line('last'), condition: 'Main.cnt >= 1 AND Main.cnt < 9' },
          { line: line('call-fn'), logMessage: 'cnt is {Main.cnt}' },
          { line: line('call-fb'), logMessage: 'cnt={Main.cnt}, more' },
        ],
      })
    ).body.breakpoints;
    assert.deepEqual(placed.map((b) => b.verified), [true, false, true, false]);
    assert.match(placed[1].message, /not one the runtime can test/);
    assert.match(placed[3].message, /followed by a blank/);

    await dc.continueRequest({ threadId: 1 });
    frames = await expectStop(dc, 'breakpoint', line('pos'), 'Main');
    assert.equal(Number(await value(dc, frames, 'cnt')), target);
    // One logpoint text per cycle run, the last one of this cycle.
    const logged = outputs.filter((o) => o.category === 'stdout').map((o) => o.output);
    assert.deepEqual(logged.slice(-4), [target - 3, target - 2, target - 1, target].map((n) => `cnt is ${n}\n`));
  } finally {
    await dc.stop();
  }
});

test('sets a global at a stop and the program reads it; refuses what it cannot write', async () => {
  const dc = client();
  try {
    await start(dc, 'launch', launchArgs, [{ line: line('last') }]);
    let frames = await expectStop(dc, 'breakpoint', line('last'), 'Main');
    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    const set = await dc.setVariableRequest({ variablesReference: scopes[1].variablesReference, name: 'gLimit', value: '7' });
    assert.equal(set.body.value, '7');
    await assert.rejects(
      dc.setVariableRequest({ variablesReference: scopes[1].variablesReference, name: 'gLimit', value: 'TRUE' }),
      /INT/,
    );
    await assert.rejects(
      dc.setVariableRequest({ variablesReference: scopes[0].variablesReference, name: 'cnt', value: '1' }),
      /stop/,
    );
    await dc.continueRequest({ threadId: 1 });
    frames = await expectStop(dc, 'breakpoint', line('last'), 'Main');
    assert.equal(await value(dc, frames, 'limit'), '7', 'the next cycle copied the written global');
  } finally {
    await dc.stop();
  }
});

test('makes each program a thread that stops on its own', async () => {
  const image2 = process.env.KIVO_DAP_TWO_PROGRAMS;
  const source2 = JSON.parse(fs.readFileSync(image2.replace(/\.kvu$/, '.app.json'), 'utf8')).sourceMap;
  const reporter = source2.find((e) => e.pou === 'Reporter');
  const dc = client();
  try {
    await dc.start();
    const initialized = dc.waitForEvent('initialized');
    await dc.initializeRequest({ adapterID: 'kivo' });
    await dc.launchRequest({ image: image2, args: ['--quiet'] });
    await initialized;
    const threads = (await dc.threadsRequest()).body.threads;
    assert.deepEqual(threads.map((t) => [t.id, t.name]), [[1, 'Sampler'], [2, 'Reporter']]);
    await dc.setBreakpointsRequest({ source: { path: reporter.file }, breakpoints: [{ line: reporter.statementLines[0] }] });
    await dc.configurationDoneRequest();
    const stopped = await nextStop(dc);
    assert.equal(stopped.body.threadId, 2);
    assert.equal((await top(dc, 2))[0].name, 'Reporter');
    await assert.rejects(dc.stackTraceRequest({ threadId: 1 }), /program Sampler is running/);
    await dc.continueRequest({ threadId: 2 });
  } finally {
    await dc.stop();
  }
});

test('answers requests it cannot carry out with a readable error', async () => {
  const dc = client();
  try {
    await dc.start();
    await dc.initializeRequest({ adapterID: 'kivo' });
    await assert.rejects(dc.threadsRequest().then(() => dc.stackTraceRequest({ threadId: 1 })), /launch or attach first/);
    await assert.rejects(dc.launchRequest({ image: path.join(__dirname, 'missing.kvu') }), /is not a file/);
    await assert.rejects(dc.attachRequest({ image }), /debugPort/);
    await assert.rejects(dc.customRequest('restartFrame', {}), /does not support the request restartFrame/);
  } finally {
    await dc.stop();
  }
});

/** A kivo-run the test starts itself, and the ports it announces. */
async function startRuntime() {
  const child = cp.spawn(runtime, [image, '--period', '20ms', '--debug', '127.0.0.1:0', '--serve', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let text = '';
  child.stdout.on('data', (d) => (text += d));
  child.stderr.on('data', (d) => (text += d));
  const deadline = Date.now() + 10000;
  for (;;) {
    const debug = /debugger of program Main on port (\d+)/.exec(text);
    const serve = /remote access on [^\s]*:(\d+)/.exec(text);
    if (debug && serve) return { child, debugPort: Number(debug[1]), servePort: Number(serve[1]) };
    assert.ok(Date.now() < deadline && child.exitCode === null, `kivo-run did not start: ${text}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function refused(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.on('error', () => resolve(true));
  });
}

test('disconnect leaves an attached kivo-run running, a reattach finds it, a lost runtime ends the session', async () => {
  const run = await startRuntime();
  try {
    const attachArgs = { image, host: '127.0.0.1', debugPort: run.debugPort, servePort: run.servePort };
    const first = client();
    let cnt;
    try {
      await start(first, 'attach', attachArgs, [{ line: line('pos') }]);
      const frames = await expectStop(first, 'breakpoint', line('pos'), 'Main');
      cnt = Number(await value(first, frames, 'cnt'));
      // The runtime serves one debugging tool at a time.
      const other = client();
      try {
        await other.start();
        await other.initializeRequest({ adapterID: 'kivo' });
        await assert.rejects(other.attachRequest(attachArgs), /another tool is connected/);
      } finally {
        other.stopAdapter();
      }
      assert.equal((await top(first))[0].line, line('pos'), 'the first session goes on');
      await first.disconnectRequest({});
    } finally {
      first.stopAdapter();
    }
    assert.equal(run.child.exitCode, null, 'kivo-run still runs');

    // The first session's breakpoint is gone and the program ran on. The
    // editor may take its time: the runtime drops a connection that sends
    // no command within 5 s.
    const second = client();
    try {
      await start(second, 'attach', attachArgs, []);
      await new Promise((r) => setTimeout(r, 5500));
      await second.setBreakpointsRequest({ source: { path: source }, breakpoints: [{ line: line('pos') }] });
      const frames = await expectStop(second, 'breakpoint', line('pos'), 'Main');
      assert.ok(Number(await value(second, frames, 'cnt')) > cnt, 'cycles ran between the sessions');
      const said = [];
      second.on('output', (e) => said.push(e.body.output));
      const terminated = second.waitForEvent('terminated');
      run.child.kill('SIGKILL');
      await terminated;
      assert.ok(said.some((s) => /the session ends: /.test(s)), said.join(''));
    } finally {
      second.stopAdapter();
    }
  } finally {
    run.child.kill('SIGKILL');
  }
});

test('terminate and disconnect of a launched session end its kivo-run', async () => {
  for (const ending of ['terminate', 'disconnect']) {
    const dc = client();
    let port;
    dc.on('output', (e) => {
      const m = /debugger of program Main on port (\d+)/.exec(e.body.output);
      if (m) port = Number(m[1]);
    });
    try {
      await start(dc, 'launch', { ...launchArgs, stopOnEntry: true }, []);
      const stopped = await nextStop(dc);
      assert.equal(stopped.body.reason, 'entry');
      const frames = await top(dc);
      assert.equal(frames[0].name, 'Main');
      assert.ok(port > 0, 'the adapter says where kivo-run listens');
      assert.equal(await refused(port), false);
      if (ending === 'terminate') {
        const terminated = dc.waitForEvent('terminated');
        await dc.terminateRequest({});
        await terminated;
      }
      await dc.disconnectRequest({});
      assert.equal(await refused(port), true, `kivo-run has ended after ${ending}`);
    } finally {
      dc.stopAdapter();
    }
  }
});

test('tells the editor which breakpoints an application change dropped and shows the new variables', async () => {
  const before = path.dirname(process.env.KIVO_DAP_CHANGE_BEFORE);
  const after = path.dirname(process.env.KIVO_DAP_CHANGE_AFTER);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-dap-change-'));
  const watch = path.join(dir, 'watch');
  fs.mkdirSync(watch);
  const files = ['libplant.so', 'plant.app.json', 'plant.kvu'];
  for (const name of files) fs.copyFileSync(path.join(before, name), path.join(dir, name));
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'plant.app.json'), 'utf8'));
  const mainSource = manifest.sourceMap.find((e) => e.pou === 'Main').file;
  const dc = client();
  const changed = [];
  dc.on('breakpoint', (e) => changed.push(e.body));
  const outputs = [];
  dc.on('output', (e) => outputs.push(e.body.output));
  try {
    await dc.start();
    const initialized = dc.waitForEvent('initialized');
    await dc.initializeRequest({ adapterID: 'kivo', linesStartAt1: true, columnsStartAt1: true });
    await dc.launchRequest({
      image: path.join(dir, 'plant.kvu'),
      args: ['--period', '1ms', '--quiet', '--online-change', '--watch-app', watch],
    });
    await initialized;
    // Line 57 is a statement of both versions of Main, lines 73 and 74 of
    // the old one only. mode, an INT of 9 that the change makes a BOOL, so
    // FALSE, holds the stop back until the new code runs.
    const placed = (
      await dc.setBreakpointsRequest({
        source: { path: mainSource },
        breakpoints: [
          { line: 57, condition: 'Main.mode == 0' },
          { line: 74, condition: 'Main.cycle < 0' },
          { line: 73, condition: 'Main.cycle < 0', logMessage: 'old' },
        ],
      })
    ).body.breakpoints;
    assert.deepEqual(placed.map((b) => [b.verified, b.line]), [[true, 57], [true, 74], [true, 73]]);
    await dc.configurationDoneRequest();

    // The native image and the manifest first, then the unit image.
    for (const name of files) {
      fs.copyFileSync(path.join(after, name), path.join(watch, `.${name}`));
      fs.renameSync(path.join(watch, `.${name}`), path.join(watch, name));
    }
    const frames = await expectStop(dc, 'breakpoint', 57, 'Main');
    const deadline = Date.now() + 10000;
    while (changed.length < 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    // The dropped ones stay in the editor, unverified and saying why; the
    // kept one is not touched.
    changed.sort((a, b) => a.breakpoint.id - b.breakpoint.id);
    assert.deepEqual(
      changed.map((c) => [c.reason, c.breakpoint.id, c.breakpoint.verified, c.breakpoint.line, c.breakpoint.source.path]),
      [
        ['changed', placed[1].id, false, 74, mainSource],
        ['changed', placed[2].id, false, 73, mainSource],
      ],
    );
    assert.match(changed[0].breakpoint.message, /^breakpoint at Main line 74 dropped by the application change: .*no statement/);
    assert.match(changed[1].breakpoint.message, /^logpoint at Main line 73 dropped/);
    assert.ok(outputs.includes('the application was changed: program Main runs the new code\n'), outputs.join(''));
    // The variables are those of the new unit image: the first cycle of the
    // new code stops before it counts its first edit, the count that was
    // there runs on.
    assert.equal(await value(dc, frames, 'edits'), '0');
    assert.ok(Number(await value(dc, frames, 'cycle')) > 1);
    await assert.rejects(dc.evaluateRequest({ expression: 'gone', frameId: frames[0].id }), /no variable gone/);
    const threads = await dc.threadsRequest();
    assert.deepEqual(threads.body.threads.map((t) => t.name), ['Main']);
  } finally {
    await dc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('ends the thread of a program an application change removed and goes on with the others', async () => {
  const tasks = path.dirname(process.env.KIVO_DAP_CHANGE_TASKS);
  const after = path.dirname(process.env.KIVO_DAP_CHANGE_AFTER);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-dap-gone-'));
  const files = ['libplant.so', 'plant.app.json', 'plant.kvu'];
  for (const name of files) fs.copyFileSync(path.join(tasks, name), path.join(dir, name));
  const dc = client();
  const exited = [];
  dc.on('thread', (e) => {
    if (e.body.reason === 'exited') exited.push(e.body.threadId);
  });
  const outputs = [];
  dc.on('output', (e) => outputs.push(e.body.output));
  try {
    await dc.start();
    const initialized = dc.waitForEvent('initialized');
    await dc.initializeRequest({ adapterID: 'kivo', linesStartAt1: true, columnsStartAt1: true });
    // Watching its own folder, as kivo-run does by default.
    await dc.launchRequest({ image: path.join(dir, 'plant.kvu'), args: ['--quiet', '--online-change'] });
    await initialized;
    await dc.configurationDoneRequest();
    const threads = (await dc.threadsRequest()).body.threads;
    const extra = threads.find((t) => t.name === 'Extra');
    const main = threads.find((t) => t.name === 'Main');
    assert.ok(extra && main, JSON.stringify(threads));

    for (const name of files) {
      fs.copyFileSync(path.join(after, name), path.join(dir, `.${name}`));
      fs.renameSync(path.join(dir, `.${name}`), path.join(dir, name));
    }
    const deadline = Date.now() + 10000;
    while (exited.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(exited, [extra.id]);
    assert.ok(outputs.includes('the application was changed: it has no program Extra any more\n'), outputs.join(''));
    // The session goes on: Main is still there and stops when asked.
    assert.deepEqual((await dc.threadsRequest()).body.threads, [main]);
    await dc.pauseRequest({ threadId: main.id });
    const paused = await nextStop(dc);
    assert.deepEqual([paused.body.reason, paused.body.threadId], ['pause', main.id]);
    await assert.rejects(dc.pauseRequest({ threadId: extra.id }), /not in the changed application/);
  } finally {
    await dc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('exits with the documented status', () => {
  const frame = (body) => `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const cases = [
    { args: ['--version'], input: '', status: 0, stdout: /^kivo-dap \S+\n$/ },
    { args: ['--no-such-option'], input: '', status: 1, stderr: /^kivo-dap: [^\n]*\n$/ },
    { args: ['--port', '70000'], input: '', status: 1, stderr: /^kivo-dap: [^\n]*\n$/ },
    { args: [], input: '', status: 0 },
    { args: [], input: 'Content-Length: many\r\n\r\n', status: 2, stderr: /Content-Length is not a number/ },
    { args: [], input: frame('{"seq": 1, "type": "req'), status: 2, stderr: /not JSON/ },
    {
      args: [],
      input: frame('{"seq": 1, "type": "request", "command": "disconnect"}') + 'never read',
      status: 0,
      stdout: /"success":true/,
    },
  ];
  for (const c of cases) {
    const r = cp.spawnSync(adapter, c.args, { input: c.input, encoding: 'utf8', timeout: 10000 });
    const what = `${c.args.join(' ')} ${JSON.stringify(c.input)}: ${r.stderr}`;
    assert.equal(r.status, c.status, what);
    if (c.stdout) assert.match(r.stdout, c.stdout, what);
    if (c.stderr) assert.match(r.stderr, c.stderr, what);
  }
});
