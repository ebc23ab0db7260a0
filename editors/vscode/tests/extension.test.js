'use strict';
// The extension's code under a small stand-in for the editor's API: what it
// registers, under which debugger type and language, the adapter program it
// starts from the settings, and the variable path a hover evaluates.
const test = require('node:test');
const assert = require('node:assert/strict');
const Module = require('node:module');
const path = require('node:path');

const manifest = require('../package.json');

const registered = { factories: {}, providers: {}, expressions: {} };
let settings = {};
const vscode = {
  debug: {
    registerDebugAdapterDescriptorFactory: (type, factory) => ((registered.factories[type] = factory), { dispose() {} }),
    registerDebugConfigurationProvider: (type, provider) => ((registered.providers[type] = provider), { dispose() {} }),
  },
  languages: {
    registerEvaluatableExpressionProvider: (language, provider) => ((registered.expressions[language] = provider), { dispose() {} }),
  },
  workspace: {
    getConfiguration: (section) => ({ get: (key) => settings[`${section}.${key}`] }),
  },
  DebugAdapterExecutable: class {
    constructor(command, args) {
      Object.assign(this, { command, args });
    }
  },
  Range: class {
    constructor(line, start, endLine, end) {
      Object.assign(this, { line, start, endLine, end });
    }
  },
  EvaluatableExpression: class {
    constructor(range, expression) {
      Object.assign(this, { range, expression });
    }
  },
};
const load = Module._load;
Module._load = function (request, ...rest) {
  return request === 'vscode' ? vscode : load.call(this, request, ...rest);
};
const extension = require(path.join('..', manifest.main));

const subscriptions = [];
extension.activate({ subscriptions });
const type = manifest.contributes.debuggers[0].type;

test('activation registers for the contributed debugger type and language', () => {
  assert.deepEqual(Object.keys(registered.factories), [type]);
  assert.deepEqual(Object.keys(registered.providers), [type]);
  assert.deepEqual(Object.keys(registered.expressions), [manifest.contributes.languages[0].id]);
  assert.equal(subscriptions.length, 3);
});

test('the adapter program comes from the settings, kivo-dap on PATH otherwise', () => {
  const cases = [
    [{}, 'kivo-dap', []],
    [{ 'kivo.dap.path': '' }, 'kivo-dap', []],
    [{ 'kivo.dap.path': '   ' }, 'kivo-dap', []],
    [{ 'kivo.dap.path': ' bin/kivo-dap ', 'kivo.dap.args': ['--log', 'dap=3'] }, 'bin/kivo-dap', ['--log', 'dap=3']],
    [{ 'kivo.dap.path': 7, 'kivo.dap.args': '--port' }, 'kivo-dap', []],
  ];
  for (const [given, command, args] of cases) {
    settings = given;
    const executable = registered.factories[type].createDebugAdapterDescriptor({}, undefined);
    assert.ok(executable instanceof vscode.DebugAdapterExecutable);
    assert.deepEqual({ command: executable.command, args: executable.args }, { command, args }, JSON.stringify(given));
  }
});

test('starting without a launch configuration opens launch.json', () => {
  const provider = registered.providers[type];
  assert.equal(provider.resolveDebugConfiguration(undefined, {}), null);
  const config = { type, request: 'launch', name: 'x', image: 'a.kvu' };
  assert.equal(provider.resolveDebugConfiguration(undefined, config), config);
});

test('a hover evaluates the variable path up to the word under the pointer', () => {
  const cases = [
    ['x := Main.motor.speed;', 'speed', 'Main.motor.speed'],
    ['x := Main.motor.speed;', 'motor', 'Main.motor'],
    ['x := Main.motor.speed;', 'Main', 'Main'],
    ['y := hist[3].value + 1;', 'value', 'hist[3].value'],
    ['y := m[1, 2].v;', 'v', 'm[1, 2].v'],
    ['y := a.b[i].c;', 'c', 'c'],
    ['y := cnt;', 'cnt', 'cnt'],
    ['z := 16#FF;', 'FF', null],
    ['z := 16#FF;', '16', null],
    ['z := 16#FF;', ':=', null],
    ['x AT %IX0 : BOOL;', 'IX0', null],
  ];
  for (const [line, word, want] of cases) {
    for (const offset of [0, word.length - 1]) {
      const character = line.indexOf(word) + offset;
      const document = {
        lineAt: () => ({ text: line }),
        getText: (r) => line.slice(r.start, r.end),
      };
      const got = registered.expressions.st.provideEvaluatableExpression(document, { line: 4, character });
      assert.equal(got ? got.expression : null, want, `${line} at ${character}`);
      if (got) assert.equal(got.range.line, 4);
    }
  }
});
