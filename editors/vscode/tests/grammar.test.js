'use strict';
// The Structured Text grammar run the way the editor runs it: every regular
// expression compiled by Oniguruma, then source tokenized by the TextMate
// engine, checked against a table of tokens and their scopes, the
// compiler's keywords, and the ST sources of the kit.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const oniguruma = require('vscode-oniguruma');
const vsctm = require('vscode-textmate');

const root = path.join(__dirname, '..');
const repository = path.join(root, '..', '..');
const grammarPath = path.join(root, 'syntaxes', 'st.tmLanguage.json');
const grammarText = fs.readFileSync(grammarPath, 'utf8');

const ready = (async () => {
  const wasm = fs.readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (scopeName) => (scopeName === 'source.st' ? vsctm.parseRawGrammar(grammarText, grammarPath) : null),
  });
  return registry.loadGrammar('source.st');
})();

/// [text, scopes] of every token of the source, lines in order.
async function tokens(source) {
  const grammar = await ready;
  const out = [];
  let stack = vsctm.INITIAL;
  for (const line of source.split(/\r?\n/)) {
    const r = grammar.tokenizeLine(line, stack);
    for (const t of r.tokens) out.push([line.slice(t.startIndex, t.endIndex), t.scopes]);
    stack = r.ruleStack;
  }
  return out;
}

test('every regular expression of the grammar compiles', async () => {
  await ready;
  const found = [];
  (function walk(node) {
    if (Array.isArray(node)) return node.forEach(walk);
    if (node === null || typeof node !== 'object') return;
    for (const [key, value] of Object.entries(node)) {
      if (['match', 'begin', 'end', 'while'].includes(key) && typeof value === 'string') found.push(value);
      else walk(value);
    }
  })(JSON.parse(grammarText));
  assert.ok(found.length > 20, `${found.length} expressions`);
  for (const source of found) assert.doesNotThrow(() => new oniguruma.OnigScanner([source]).dispose(), source);
  assert.throws(() => new oniguruma.OnigScanner(['(?<open']), 'a broken expression is refused');
});

// [source, token text, scope the token has (or, with "!", must not have)].
const CASES = [
  ['IF x > 0 THEN y := 1; END_IF;', 'IF', 'keyword.control.st'],
  ['if x then end_if', 'end_if', 'keyword.control.st'],
  ['FUNCTION_BLOCK Motor', 'FUNCTION_BLOCK', 'keyword.other.pou.st'],
  ['VAR_INPUT start : BOOL; END_VAR', 'VAR_INPUT', 'keyword.other.var.st'],
  ['VAR RETAIN count : DINT; END_VAR', 'RETAIN', 'storage.modifier.st'],
  ['VAR_INPUT start : BOOL; END_VAR', 'BOOL', 'storage.type.primitive.st'],
  ['x : INTEGER_VALUE;', 'INTEGER_VALUE', '!storage.type.primitive.st'],
  ['x : ARRAY[0..9] OF LREAL;', 'ARRAY', 'keyword.other.type.st'],
  ['x : ARRAY[0..9] OF LREAL;', '..', 'punctuation.separator.range.st'],
  ['ok := a AND NOT b;', 'NOT', 'keyword.operator.logical.st'],
  ['r := a MOD 3;', 'MOD', 'keyword.operator.arithmetic.st'],
  ['y := x ** 2;', '**', 'keyword.operator.arithmetic.st'],
  ['y := x <> 2;', '<>', 'keyword.operator.comparison.st'],
  ['t(IN := go, Q => done);', '=>', 'keyword.operator.assignment.st'],
  ['done := TRUE;', 'TRUE', 'constant.language.boolean.st'],
  ['t := T#1s;', 'T#1s', 'constant.numeric.duration.st'],
  ['t := T#1h30m5s250ms;', 'T#1h30m5s250ms', 'constant.numeric.duration.st'],
  ['t := time#-2.5s;', 'time#-2.5s', 'constant.numeric.duration.st'],
  ['t := LTIME#5us;', 'LTIME#5us', 'constant.numeric.duration.st'],
  ['t := T#5x;', 'T#5x', 'invalid.illegal.time-literal.st'],
  ['d := D#2024-01-15;', 'D#2024-01-15', 'constant.numeric.date.st'],
  ['d := DATE#2024-1-5;', 'DATE#2024-1-5', 'constant.numeric.date.st'],
  ['t := TOD#12:30:15.5;', 'TOD#12:30:15.5', 'constant.numeric.time-of-day.st'],
  ['t := TIME_OF_DAY#08:00:00;', 'TIME_OF_DAY#08:00:00', 'constant.numeric.time-of-day.st'],
  ['t := DT#2024-01-15-12:30:00;', 'DT#2024-01-15-12:30:00', 'constant.numeric.date-and-time.st'],
  ['m := 16#FF;', '16#FF', 'constant.numeric.integer.hexadecimal.st'],
  ['m := 2#1010_0101;', '2#1010_0101', 'constant.numeric.integer.binary.st'],
  ['m := 8#777;', '8#777', 'constant.numeric.integer.octal.st'],
  ['m := 16#FG;', '16#FG', 'invalid.illegal.numeric.st'],
  ['n := 1_000_000;', '1_000_000', 'constant.numeric.integer.decimal.st'],
  ['r := 1.5E-3;', '1.5E-3', 'constant.numeric.float.st'],
  ['n := INT#5;', 'INT', 'storage.type.primitive.st'],
  ['n := INT#-5;', '5', 'constant.numeric.integer.decimal.st'],
  ['n := UINT#16#FF;', 'UINT', 'storage.type.primitive.st'],
  ['n := UINT#16#FF;', '16#FF', 'constant.numeric.integer.hexadecimal.st'],
  ['b := BOOL#TRUE;', 'TRUE', 'constant.language.boolean.st'],
  ['c := Color#Red;', 'Color', 'entity.name.type.st'],
  ["s := 'it$'s $N$$5 $41';", '$N', 'constant.character.escape.st'],
  ["s := 'it$'s $N$$5 $41';", "$'", 'constant.character.escape.st'],
  ["s := 'it$'s $N$$5 $41';", '$41', 'constant.character.escape.st'],
  ["s := 'it$'s $N$$5 $41';", ';', 'punctuation.terminator.statement.st'],
  ["s := 'a $Q b';", '$Q', 'invalid.illegal.escape.st'],
  ['w := "$0041$"x";', '$0041', 'constant.character.escape.st'],
  ['w := "$0041$"x";', '$"', 'constant.character.escape.st'],
  ['x AT %IX0.1 : BOOL;', '%IX0.1', 'variable.other.direct-address.st'],
  ['(* a (* nested *) still a comment *) x := 1;', ' still a comment ', 'comment.block.st'],
  ['(* a (* nested *) still a comment *) x := 1;', ':=', 'keyword.operator.assignment.st'],
  ['(* over\n   END_IF two lines *) y := 2;', '   END_IF two lines ', 'comment.block.st'],
  ['/* c /* nested */ still */ x := 1;', ' still ', 'comment.block.st'],
  ['x := 1; // IF this THEN', ' IF this THEN', 'comment.line.double-slash.st'],
  ["{attribute 'hide'} x := 1;", "attribute 'hide'", 'meta.preprocessor.pragma.st'],
  ["{attribute 'hide'} x := 1;", ':=', 'keyword.operator.assignment.st'],
];

test('tokens get their scopes', async () => {
  for (const [source, text, scope] of CASES) {
    const all = await tokens(source);
    const token = all.find(([t]) => t === text) ?? all.find(([t]) => t.trim() === text);
    assert.ok(token, `${JSON.stringify(source)}: no token ${JSON.stringify(text)} in ${JSON.stringify(all.map(([t]) => t))}`);
    const has = token[1].includes(scope.replace(/^!/, ''));
    assert.equal(has, !scope.startsWith('!'), `${JSON.stringify(source)}: ${text} has ${token[1].join(' ')}, wanted ${scope}`);
  }
});

test("every keyword of the compiler is highlighted, in either case", async () => {
  const header = fs.readFileSync(path.join(repository, 'stc', 'src', 'syntax', 'Token.h'), 'utf8');
  const list = header.slice(header.indexOf('#define KIVO_STC_KEYWORDS'), header.indexOf('enum class Tok'));
  const keywords = [...list.matchAll(/X\((\w+)\)/g)].map((m) => m[1]);
  assert.ok(keywords.length > 40, `${keywords.length} keywords`);
  for (const keyword of keywords) {
    for (const spelling of [keyword, keyword.toLowerCase()]) {
      const [token] = await tokens(spelling);
      assert.equal(token[0], spelling);
      assert.ok(token[1].some((s) => /^(keyword|storage|constant\.language)\./.test(s)), `${spelling}: ${token[1].join(' ')}`);
    }
  }
});

test("the kit's own ST sources have no token marked invalid", async () => {
  const files = [];
  (function walk(dir) {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.st')) files.push(full);
    }
  })(path.join(repository, 'examples'));
  for (const name of fs.readdirSync(path.join(repository, 'stc', 'lib'))) {
    if (name.endsWith('.st')) files.push(path.join(repository, 'stc', 'lib', name));
  }
  assert.ok(files.length >= 3, files.join(' '));
  for (const file of files) {
    const all = await tokens(fs.readFileSync(file, 'utf8'));
    const invalid = all.filter(([, scopes]) => scopes.some((s) => s.startsWith('invalid.')));
    assert.deepEqual(invalid, [], path.relative(repository, file));
    assert.ok(all.some(([, scopes]) => scopes.some((s) => s.startsWith('keyword.'))), `${file} has keywords`);
  }
});
