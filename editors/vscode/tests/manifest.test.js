'use strict';
// The extension's manifest against what the editor needs of its
// contributions: the files it names exist and parse, the debugger's
// configuration attributes are JSON schemas the initial configurations and
// the snippets (once their placeholders are filled in) satisfy, and the
// regular expressions of the language configuration compile as the editor
// compiles them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const contributes = manifest.contributes;
const readJson = (relative) => JSON.parse(fs.readFileSync(path.join(root, relative), 'utf8'));

const SCHEMA_TYPES = ['string', 'boolean', 'integer', 'number', 'array', 'object'];

function typeOf(value) {
  if (Array.isArray(value)) return 'array';
  if (Number.isInteger(value)) return 'integer';
  return typeof value;
}

/// The problems of a value against the part of JSON schema the editor's
/// configuration attributes use (type, items, minimum, maximum, required).
function schemaProblems(schema, value, where) {
  const problems = [];
  const actual = typeOf(value);
  if (schema.type && !(actual === schema.type || (schema.type === 'number' && actual === 'integer')))
    problems.push(`${where}: ${actual} where ${schema.type} is wanted`);
  if (schema.minimum !== undefined && typeof value === 'number' && value < schema.minimum) problems.push(`${where}: below ${schema.minimum}`);
  if (schema.maximum !== undefined && typeof value === 'number' && value > schema.maximum) problems.push(`${where}: above ${schema.maximum}`);
  if (schema.items && Array.isArray(value))
    value.forEach((item, i) => problems.push(...schemaProblems(schema.items, item, `${where}[${i}]`)));
  if (schema.properties && actual === 'object') {
    for (const name of schema.required || []) if (!(name in value)) problems.push(`${where}: ${name} is missing`);
    for (const [name, sub] of Object.entries(schema.properties))
      if (name in value) problems.push(...schemaProblems(sub, value[name], `${where}.${name}`));
  }
  return problems;
}

/// A configuration snippet's body as it lands in launch.json: placeholders
/// ${n:text} become their text, "^" strings are inserted as JSON text.
function expandSnippet(body) {
  const fill = (s) => s.replace(/\$\{\d+:([^}]*)\}/g, '$1').replace(/\$\d+/g, '').replace(/\\\$/g, '$');
  const out = {};
  for (const [name, value] of Object.entries(body))
    out[name] = typeof value === 'string' && value.startsWith('^') ? JSON.parse(fill(value.slice(1))) : typeof value === 'string' ? fill(value) : value;
  return out;
}

const debuggerOf = () => {
  const kivo = contributes.debuggers.filter((d) => d.type === 'kivo');
  assert.equal(kivo.length, 1, 'one debugger of type kivo');
  return kivo[0];
};

test('the manifest names the extension and the editor versions it runs on', () => {
  for (const field of ['name', 'publisher', 'version', 'displayName', 'description'])
    assert.equal(typeof manifest[field], 'string', field);
  assert.match(manifest.name, /^[a-z0-9][a-z0-9-]*$/);
  assert.match(manifest.version, /^\d+\.\d+\.\d+$/);
  assert.match(manifest.engines?.vscode ?? '', /^\^\d+\.\d+\.\d+$/);
  assert.ok(fs.statSync(path.join(root, manifest.main)).isFile(), 'main exists');
  // The adapter factory must be registered before a session of the type resolves.
  assert.ok(manifest.activationEvents.includes('onDebugResolve:kivo'));
});

test('the language, its configuration and its grammar are there and agree', () => {
  const st = contributes.languages.find((l) => l.id === 'st');
  assert.ok(st, 'language st');
  assert.deepEqual(st.extensions, ['.st']);
  const config = readJson(st.configuration);
  assert.equal(config.comments.lineComment, '//');
  assert.deepEqual(config.comments.blockComment, ['(*', '*)']);
  for (const pair of [...config.brackets, ...config.surroundingPairs]) {
    assert.ok(Array.isArray(pair) && pair.length === 2 && pair.every((s) => typeof s === 'string' && s !== ''), JSON.stringify(pair));
  }
  for (const pair of config.autoClosingPairs) assert.ok(pair.open && pair.close, JSON.stringify(pair));
  // The editor compiles these as JavaScript regular expressions (a string,
  // or a pattern with flags).
  const regexes = [config.wordPattern, config.indentationRules.increaseIndentPattern, config.indentationRules.decreaseIndentPattern];
  for (const r of regexes) {
    assert.doesNotThrow(() => (typeof r === 'string' ? new RegExp(r) : new RegExp(r.pattern, r.flags)), JSON.stringify(r));
  }
  const increase = new RegExp(config.indentationRules.increaseIndentPattern.pattern, config.indentationRules.increaseIndentPattern.flags);
  const decrease = new RegExp(config.indentationRules.decreaseIndentPattern.pattern, config.indentationRules.decreaseIndentPattern.flags);
  for (const [line, opens, closes] of [
    ['IF x > 0 THEN', true, false],
    ['  for i := 1 TO 10 DO', true, false],
    ['VAR_INPUT', true, false],
    ['  x := 1;', false, false],
    ['END_IF;', false, true],
    ['ELSIF y THEN', true, true],
  ]) {
    assert.equal(increase.test(line), opens, line);
    assert.equal(decrease.test(line), closes, line);
  }

  const grammars = contributes.grammars.filter((g) => g.language === 'st');
  assert.equal(grammars.length, 1);
  const grammar = readJson(grammars[0].path);
  assert.equal(grammar.scopeName, grammars[0].scopeName);
  assert.ok(contributes.breakpoints.some((b) => b.language === 'st'), 'breakpoints may be set in ST files');
});

test('the debugger contribution has its attributes, configurations and snippets', () => {
  const kivo = debuggerOf();
  assert.equal(typeof kivo.label, 'string');
  for (const language of kivo.languages) assert.ok(contributes.languages.some((l) => l.id === language), language);

  const attributes = kivo.configurationAttributes;
  assert.deepEqual(Object.keys(attributes).sort(), ['attach', 'launch']);
  const want = { launch: ['args', 'image', 'stopOnEntry'], attach: ['debugPort', 'host', 'servePort'] };
  for (const [request, schema] of Object.entries(attributes)) {
    assert.deepEqual(Object.keys(schema.properties).sort(), want[request], request);
    for (const name of schema.required) assert.ok(name in schema.properties, `${request} requires ${name}`);
    for (const [name, property] of Object.entries(schema.properties)) {
      assert.ok(SCHEMA_TYPES.includes(property.type), `${request}.${name} type`);
      assert.equal(typeof property.description, 'string', `${request}.${name} description`);
      if ('default' in property) assert.deepEqual(schemaProblems(property, property.default, `${request}.${name} default`), []);
    }
  }
  assert.ok(attributes.launch.required.includes('image'));

  const configurations = [...kivo.initialConfigurations, ...kivo.configurationSnippets.map((s) => expandSnippet(s.body))];
  for (const request of ['launch', 'attach'])
    assert.ok(configurations.some((c) => c.request === request), `a ${request} configuration`);
  for (const c of configurations) {
    assert.equal(c.type, 'kivo');
    assert.equal(typeof c.name, 'string');
    assert.ok(c.request in attributes, c.request);
    assert.deepEqual(schemaProblems(attributes[c.request], c, c.name), []);
  }
  for (const s of kivo.configurationSnippets) assert.ok(s.label && s.description, JSON.stringify(s));
});

test('the schema check refuses what the editor would flag', () => {
  const { attach, launch } = debuggerOf().configurationAttributes;
  const cases = [
    [attach, { host: 'localhost', debugPort: '4000', servePort: 4840 }, 'string where integer'],
    [attach, { debugPort: 0, servePort: 4840 }, 'below 1'],
    [attach, { debugPort: 4000 }, 'servePort is missing'],
    [launch, { image: 'a.kvu', args: ['--persist', 7] }, 'args[1]: integer where string'],
    [launch, { stopOnEntry: true }, 'image is missing'],
  ];
  for (const [schema, value, problem] of cases) {
    const problems = schemaProblems(schema, value, 'c');
    assert.ok(problems.some((p) => p.includes(problem)), `${JSON.stringify(value)}: ${problems}`);
  }
  assert.deepEqual(expandSnippet({ a: '^${1:4000}', b: '^"\\${workspaceFolder}/${2:x.kvu}"', c: '${3:h}' }),
                   { a: 4000, b: '${workspaceFolder}/x.kvu', c: 'h' });
});

test('the adapter program is a user setting, never a workspace one', () => {
  const properties = contributes.configuration.properties;
  assert.equal(properties['kivo.dap.path'].type, 'string');
  assert.equal(properties['kivo.dap.path'].default, 'kivo-dap');
  // A workspace that could name the program would run it on opening a debug session.
  assert.equal(properties['kivo.dap.path'].scope, 'machine');
  assert.equal(properties['kivo.dap.args'].scope, 'machine');
});
