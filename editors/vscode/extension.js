'use strict';
// Starts kivo-dap for debug sessions of type "kivo", and gives hovers in
// Structured Text the whole variable path under the pointer.
const vscode = require('vscode');

const DEBUG_TYPE = 'kivo';
const DEFAULT_ADAPTER = 'kivo-dap';

/// The program and arguments of the adapter from the user's settings: a
/// name without a slash is looked up on PATH when it is started.
function adapterCommand(settings) {
  const configured = settings.get('path');
  const command = typeof configured === 'string' && configured.trim() !== '' ? configured.trim() : DEFAULT_ADAPTER;
  const args = settings.get('args');
  return { command, args: Array.isArray(args) ? args.map(String) : [] };
}

/// The columns [start, end) of the variable path that ends with the word at
/// `column` of `line` (Main.motor.speed, Main.history[3].value), or null
/// where there is no name. A hover over "motor" in Main.motor.speed
/// evaluates Main.motor.
function variablePathAt(line, column) {
  const isWord = (c) => c !== undefined && /[A-Za-z0-9_]/.test(c);
  const isName = (at) => /[A-Za-z_]/.test(line[at]) && line[at - 1] !== '#' && line[at - 1] !== '%';
  if (!isWord(line[column])) return null;
  let start = column;
  while (isWord(line[start - 1])) --start;
  let end = column + 1;
  while (isWord(line[end])) ++end;
  if (!isName(start)) return null;
  // Walk left over ".name" parts, each with its "[index]" parts.
  while (line[start - 1] === '.') {
    let j = start - 1;
    while (line[j - 1] === ']') {
      const open = line.lastIndexOf('[', j - 2);
      if (open < 0 || !/^[\s0-9,]+$/.test(line.slice(open + 1, j - 1))) return { start, end };
      j = open;
    }
    let k = j;
    while (isWord(line[k - 1])) --k;
    if (k === j || !isName(k)) break;
    start = k;
  }
  return { start, end };
}

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory(DEBUG_TYPE, {
      createDebugAdapterDescriptor() {
        const { command, args } = adapterCommand(vscode.workspace.getConfiguration('kivo.dap'));
        return new vscode.DebugAdapterExecutable(command, args);
      },
    }),
    vscode.debug.registerDebugConfigurationProvider(DEBUG_TYPE, {
      resolveDebugConfiguration(folder, config) {
        // F5 without a launch.json: open one, with the initial configurations.
        if (!config.type && !config.request && !config.name) return null;
        return config;
      },
    }),
    vscode.languages.registerEvaluatableExpressionProvider('st', {
      provideEvaluatableExpression(document, position) {
        const path = variablePathAt(document.lineAt(position.line).text, position.character);
        if (!path) return undefined;
        const range = new vscode.Range(position.line, path.start, position.line, path.end);
        return new vscode.EvaluatableExpression(range, document.getText(range));
      },
    })
  );
}

function deactivate() {}

module.exports = { activate, deactivate, adapterCommand, variablePathAt };
