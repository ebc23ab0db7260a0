// The controller's page: the variable tree with live values, in-place
// writes, a trend of up to eight variables, the programs and the messages.
// It talks to the server's JSON API and one WebSocket stream (README.md of
// the http service describes both).
"use strict";

const MAX_SERIES = 8;
const MAX_WHOLE_VALUE = 256;  // bytes of a structure or array shown in its row
const COLORS = ["#1f6feb", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];

const state = {
  token: sessionStorage.getItem("kivo-token") || "",
  values: new Map(),      // path -> literal last received
  rows: new Map(),        // path -> row elements showing it
  trend: [],              // paths on the trend
  samples: { t: [], ys: [] },
  plot: null,
  dirty: false,
  socket: null,
  subscribed: "",
  messages: new Map(),    // seq -> message
  paused: false,
  busy: [],
  open: new Set(),        // paths of the structures and arrays opened in the tree
  view: 0,                // counts the tree's reads: an answer a later read overtook is dropped
  programsRead: null,     // the read of the programs table under way
  carriedEdit: null,      // {path, text}: an editor to open again in the tree read after a change
};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A request the server could not take while the application was being
// changed is answered 503 with Retry-After. A read is sent again then, a few
// times; a write or a start or stop is not, and fails with the server's
// text: the variable or program it was meant for may be gone.
const READ_TRIES = 4;

async function api(path, body) {
  const headers = {};
  if (state.token) headers.Authorization = "Bearer " + state.token;
  const init = { headers };
  if (body !== undefined) {
    init.method = "POST";
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  for (let attempt = 1; ; attempt++) {
    const response = await fetch(path, init);
    const answer = await response.json().catch(() => ({ error: response.statusText }));
    const retry = Number(response.headers.get("Retry-After"));
    if (response.status === 503 && body === undefined && retry > 0 && attempt < READ_TRIES) {
      await sleep(Math.min(retry, 5) * 1000);
      continue;
    }
    if (response.status === 401) showLogin(state.token ? "the token was refused" : "");
    if (!response.ok) throw new Error(answer.error || response.statusText);
    return answer;
  }
}

function showLogin(error) {
  $("login").hidden = false;
  $("login-error").textContent = error || "";
  $("token").focus();
}

// ---- the variable tree ------------------------------------------------------

function makeRow(node, depth) {
  const row = document.createElement("div");
  row.className = "row";
  row.dataset.path = node.path;
  row.setAttribute("role", "treeitem");
  const name = document.createElement("span");
  name.className = "name";
  name.style.paddingLeft = depth * 16 + "px";
  name.title = node.path;
  const toggle = document.createElement("span");
  toggle.className = "toggle";
  name.append(toggle, document.createTextNode(depth === 0 ? node.path : node.name));
  const type = document.createElement("span");
  type.className = "type";
  type.textContent = node.type;
  const value = document.createElement("span");
  value.className = "value";
  const actions = document.createElement("span");
  actions.className = "actions";
  row.append(name, type, value, actions);
  const box = document.createElement("div");
  box.append(row);
  if (node.children) {
    toggle.textContent = "▸";
    const children = document.createElement("div");
    children.hidden = true;
    box.append(children);
    let loaded = false;
    const show = async (open) => {
      children.hidden = !open;
      toggle.textContent = open ? "▾" : "▸";
      if (open) state.open.add(node.path);
      else state.open.delete(node.path);
      if (open && !loaded) {
        loaded = true;
        try {
          await fillChildren(children, node.path, depth + 1);
        } catch (e) {
          // Read again when opened again.
          loaded = false;
          forgetRows(children);
          children.replaceChildren(errorLine("the members could not be read: " + e.message));
        }
      }
      resubscribe();
    };
    name.addEventListener("click", () => show(children.hidden));
    // Opened before the tree was read anew.
    if (state.open.has(node.path)) show(true);
  }
  // Elementary values, and structures and arrays small enough to show whole.
  if (!node.children || node.size <= MAX_WHOLE_VALUE) {
    value.textContent = "…";
    if (node.writable) {
      value.classList.add("writable");
      value.title = "click to change";
      value.addEventListener("click", () => startEdit(row, node));
      const carried = state.carriedEdit;
      if (carried && carried.path === node.path) {
        state.carriedEdit = null;
        setTimeout(() => { if (row.isConnected) startEdit(row, node, carried.text); });
      }
    }
    if (!state.rows.has(node.path)) state.rows.set(node.path, new Set());
    state.rows.get(node.path).add(value);
    if (state.values.has(node.path)) value.textContent = state.values.get(node.path);
  }
  if (!node.children) {
    const add = document.createElement("button");
    add.type = "button";
    add.className = "trend-add";
    add.title = "add to the trend";
    add.textContent = "↗";
    add.addEventListener("click", () => addToTrend(node.path));
    actions.append(add);
  }
  return box;
}

async function fillChildren(container, path, depth) {
  const view = state.view;
  forgetRows(container);
  container.replaceChildren();
  let offset = 0;
  for (;;) {
    const answer = await api("api/tree?path=" + encodeURIComponent(path) + "&offset=" + offset);
    if (view !== state.view) return;  // the tree was read anew meanwhile
    for (const child of answer.children) container.append(makeRow(child, depth));
    offset += answer.children.length;
    if (offset >= answer.total || answer.children.length === 0) break;
  }
}

function errorLine(text) {
  const line = document.createElement("p");
  line.className = "error";
  line.textContent = text;
  return line;
}

function hintLine(text) {
  const line = document.createElement("p");
  line.className = "hint";
  line.textContent = text;
  return line;
}

function forgetRows(container) {
  for (const [path, set] of state.rows) {
    for (const element of [...set]) if (container.contains(element)) set.delete(element);
    if (set.size === 0) state.rows.delete(path);
  }
}

// The tree: the top level with the structures opened before, or the
// results of the search when there is one. Only the answer of the latest
// read is shown. After a change (carry), an editor that was open stays open
// with what was typed in it, when the new application has a variable of its
// path (a write the new type does not take is refused as any other).
async function showTree(carry) {
  if (carry !== true) state.carriedEdit = null;
  const view = ++state.view;
  const text = $("search").value.trim();
  const tree = $("tree");
  let nodes, complete = true;
  try {
    if (text) {
      const answer = await api("api/search?q=" + encodeURIComponent(text));
      nodes = answer.results;
      complete = answer.complete;
    } else {
      nodes = (await api("api/tree")).children;
    }
  } catch (e) {
    if (view !== state.view) return;
    forgetRows(tree);
    tree.replaceChildren(errorLine("the variables could not be read: " + e.message));
    return;
  }
  if (view !== state.view) return;
  forgetRows(tree);
  tree.replaceChildren();
  for (const node of nodes) tree.append(makeRow(node, 0));
  if (text && nodes.length === 0) tree.append(hintLine("No variable matches " + JSON.stringify(text) + "."));
  if (!complete) tree.append(hintLine("More variables match; type more of the path."));
  resubscribe();
}

let searchTimer = null;
$("search").addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => showTree(), 200);
});

// ---- writes -------------------------------------------------------------------

function startEdit(row, node, text) {
  const value = row.querySelector(".value");
  if (value.querySelector("input")) return;
  const input = document.createElement("input");
  input.className = "edit";
  input.dataset.path = node.path;
  input.value = text ?? (state.values.get(node.path) || "");
  input.setAttribute("aria-label", "new value of " + node.path);
  value.replaceChildren(input);
  value.classList.add("editing");
  input.focus();
  input.select();
  const finish = () => {
    value.classList.remove("editing");
    value.textContent = state.values.get(node.path) || "";
    const error = row.parentElement.querySelector(":scope > .error");
    if (error) error.remove();
  };
  input.addEventListener("keydown", async (event) => {
    if (event.key === "Escape") finish();
    if (event.key !== "Enter") return;
    try {
      const answer = await api("api/write", { path: node.path, value: input.value });
      state.values.set(node.path, answer.value);
      finish();
    } catch (e) {
      let error = row.parentElement.querySelector(":scope > .error");
      if (!error) {
        error = document.createElement("div");
        error.className = "error";
        row.after(error);
      }
      error.textContent = e.message;
    }
  });
  input.addEventListener("blur", () => setTimeout(() => { if (document.activeElement !== input) finish(); }, 150));
}

// ---- the stream -----------------------------------------------------------------

function visiblePaths() {
  const paths = new Set(state.trend);
  for (const [path, set] of state.rows)
    for (const element of set) if (element.offsetParent !== null) { paths.add(path); break; }
  return [...paths].slice(0, 1000);
}

function resubscribe() {
  const socket = state.socket;
  if (!socket || socket.readyState !== WebSocket.OPEN || !socket.ready) return;
  const paths = visiblePaths();
  const rate = state.trend.length > 0 ? 20 : 10;
  const key = rate + "|" + paths.join("\n");
  if (key === state.subscribed) return;
  state.subscribed = key;
  socket.send(JSON.stringify({ subscribe: paths, rate }));
}

// A browser cannot give a WebSocket an Authorization header: with a token,
// the page first asks for a session, which the server sets as an HttpOnly
// cookie the stream's handshake carries. A new one before every connection.
async function connect() {
  if (state.token) {
    try {
      await api("api/session", {});
    } catch (e) {
      setLink(false);
      if (!$("login").hidden) return;  // the token was refused: ask for it again
      setTimeout(connect, 1000);
      return;
    }
  }
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host +
              location.pathname.replace(/[^/]*$/, "") + "api/stream";
  const socket = new WebSocket(url);
  state.socket = socket;
  state.subscribed = "";
  socket.addEventListener("message", (event) => {
    const message = JSON.parse(event.data);
    if (message.type === "ready") {
      socket.ready = true;
      setLink(true);
      resubscribe();
    } else if (message.type === "update") {
      update(message);
    } else if (message.type === "subscribed") {
      dropUnknown(message.unknown || []);
    } else if (message.type === "changed") {
      applicationChanged(message);
    } else if (message.type === "error") {
      console.warn("stream:", message.error);
    }
  });
  socket.addEventListener("close", () => {
    setLink(false);
    if (state.socket === socket) setTimeout(connect, 1000);
  });
}

function setLink(online) {
  const link = $("link-state");
  link.textContent = online ? "live" : "offline";
  link.className = "badge " + (online ? "online" : "offline");
}

function update(message) {
  if (message.values) {
    for (const [path, value] of Object.entries(message.values)) {
      const text = value === null ? "(unreadable)" : value;
      const old = state.values.get(path);
      state.values.set(path, text);
      const set = state.rows.get(path);
      if (!set) continue;
      for (const element of set) {
        if (element.classList.contains("editing")) continue;
        element.textContent = text;
        element.title = text;
        if (old !== undefined && old !== text) element.classList.add("changed");
      }
    }
  }
  if (message.messages) for (const m of message.messages) addMessage(m);
  if ("paused" in message) {
    state.paused = message.paused;
    state.busy = message.busy || [];
    showRunState();
  }
}

// ---- the trend --------------------------------------------------------------------

function numeric(text) {
  if (text === undefined || text === null) return null;
  const upper = String(text).toUpperCase();
  if (upper === "TRUE") return 1;
  if (upper === "FALSE") return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

function addToTrend(path) {
  if (state.trend.includes(path)) return;
  if (state.trend.length >= MAX_SERIES) {
    alert("The trend shows at most " + MAX_SERIES + " variables; remove one first.");
    return;
  }
  state.trend.push(path);
  state.samples.ys.push(state.samples.t.map(() => null));
  rebuildPlot();
  resubscribe();
}

function removeFromTrend(path) {
  const i = state.trend.indexOf(path);
  if (i < 0) return;
  state.trend.splice(i, 1);
  state.samples.ys.splice(i, 1);
  rebuildPlot();
  resubscribe();
}

function trendSize() {
  const box = $("trend");
  return { width: Math.max(300, box.clientWidth), height: 260 };
}

function rebuildPlot() {
  const list = $("series");
  list.replaceChildren();
  state.trend.forEach((path, i) => {
    const item = document.createElement("li");
    item.dataset.path = path;
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = COLORS[i];
    const remove = document.createElement("button");
    remove.type = "button";
    remove.title = "remove from the trend";
    remove.textContent = "×";
    remove.addEventListener("click", () => removeFromTrend(path));
    item.append(swatch, document.createTextNode(path), remove);
    list.append(item);
  });
  $("trend-empty").hidden = state.trend.length > 0;
  if (state.plot) {
    state.plot.destroy();
    state.plot = null;
  }
  if (state.trend.length === 0) return;
  if (typeof uPlot === "undefined") {
    $("trend").textContent = "The chart library is not installed with this kit.";
    return;
  }
  const options = {
    ...trendSize(),
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true } },
    series: [{}].concat(state.trend.map((path, i) => ({ label: path, stroke: COLORS[i], width: 1.5, spanGaps: true }))),
    axes: [{}, { size: 60 }],
  };
  state.plot = new uPlot(options, [state.samples.t, ...state.samples.ys], $("trend"));
}

// One sample of every series every 50 ms (20 per second), from the last
// values received; the window slides even while nothing changes.
setInterval(() => {
  if (state.trend.length === 0) return;
  const now = Date.now() / 1000;
  const windowSeconds = Number($("window").value);
  const s = state.samples;
  s.t.push(now);
  state.trend.forEach((path, i) => s.ys[i].push(numeric(state.values.get(path))));
  let drop = 0;
  while (drop < s.t.length && s.t[drop] < now - windowSeconds) drop++;
  if (drop > 0) {
    s.t.splice(0, drop);
    for (const y of s.ys) y.splice(0, drop);
  }
  state.dirty = true;
}, 50);

// Drawn on the next frame after new samples: at most 20 times a second.
function draw() {
  if (state.plot && state.dirty) {
    state.dirty = false;
    state.plot.setData([state.samples.t, ...state.samples.ys]);
  }
  requestAnimationFrame(draw);
}
requestAnimationFrame(draw);
window.addEventListener("resize", () => { if (state.plot) state.plot.setSize(trendSize()); });

// ---- programs, tasks and messages -----------------------------------------------------

function showRunState() {
  const badge = $("run-state");
  if (state.paused) {
    badge.textContent = "stopped";
    badge.className = "badge stopped";
  } else if (state.busy.length > 0) {
    badge.textContent = "at a breakpoint: " + state.busy.join(", ");
    badge.className = "badge busy";
  } else {
    badge.textContent = "running";
    badge.className = "badge running";
  }
}

function us(value) {
  return value === undefined ? "" : value.toFixed(1);
}

function triple(figures, names) {
  return figures ? names.map((n) => us(figures[n])).join(" / ") : "";
}

// One read of the programs table at a time: a request waiting out a change
// does not pile up behind the next ones.
function refreshPrograms() {
  if (!state.programsRead) state.programsRead = readPrograms().finally(() => { state.programsRead = null; });
  return state.programsRead;
}

async function readPrograms() {
  try {
    const [programs, tasks] = await Promise.all([api("api/programs"), api("api/tasks")]);
    state.paused = programs.paused;
    state.busy = programs.programs.filter((p) => p.busy).map((p) => p.name);
    showRunState();
    $("late-window-head").title = "start lateness over the last " + Math.round(tasks.windowS) + " s, p50 / p99 / max";
    const body = $("programs").querySelector("tbody");
    body.replaceChildren();
    for (const p of programs.programs) {
      const task = tasks.tasks.find((t) => t.program === p.name) || {};
      const tr = document.createElement("tr");
      tr.dataset.program = p.name;
      const stateText = programs.paused || p.paused ? "stopped" : p.busy ? "stopped (breakpoint)" : "running";
      const late = task.latenessUs || {};
      const cells = [
        ["name", p.name], ["state", stateText], ["cycles", String(task.cycles ?? p.cycles)],
        ["overruns", String(task.overruns ?? "")], ["watchdog", String(task.watchdogViolations ?? "")],
        ["exec", triple(task.execUs, ["last", "min", "mean", "max"])],
        ["late-window", triple(late.window, ["p50", "p99", "max"])],
        ["late-total", triple(late.sinceStart, ["p50", "p99", "max"])],
        ["period", (task.periodMs ?? "") + " ms"],
      ];
      for (const [field, text] of cells) {
        const td = document.createElement("td");
        td.dataset.field = field;
        td.textContent = text;
        tr.append(td);
      }
      const td = document.createElement("td");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "program-run";
      button.textContent = p.paused ? "Start" : "Stop";
      button.addEventListener("click", () => setProgramRunning(p.name, p.paused));
      td.append(button);
      tr.append(td);
      body.append(tr);
    }
  } catch (e) {
    console.warn(e);
  }
}

async function setProgramRunning(name, running) {
  try {
    await api("api/programs/" + encodeURIComponent(name) + (running ? "/start" : "/stop"), {});
    refreshPrograms();
  } catch (e) {
    alert(e.message);
  }
}

function addMessage(m) {
  if (state.messages.has(m.seq)) return;
  state.messages.set(m.seq, m);
  const list = $("messages");
  const item = document.createElement("li");
  const time = document.createElement("span");
  time.className = "time";
  time.textContent = new Date(m.time).toLocaleTimeString();
  const level = document.createElement("span");
  level.className = "level";
  level.textContent = "[" + m.level + "]";
  item.append(time, level, document.createTextNode(m.text));
  list.prepend(item);
  while (list.children.length > 200) list.lastChild.remove();
}

// A line of the page's own among the messages.
function addNote(text) {
  const item = document.createElement("li");
  const time = document.createElement("span");
  time.className = "time";
  time.textContent = new Date().toLocaleTimeString();
  item.append(time, document.createTextNode(text));
  $("messages").prepend(item);
}

// The application was changed under the page: the variables it no longer
// has leave the trend (the stream sends the values of the others anew), and
// the tree (with what was open and being edited in it, or the search), the
// programs and the header are read anew.
function applicationChanged(message) {
  let text = "the application was changed";
  if (message.dropped.length > 0) text += "; gone: " + message.dropped.join(", ");
  addNote(text);
  for (const path of message.dropped) removeFromTrend(path);
  state.subscribed = "";
  const editing = $("tree").querySelector("input.edit");
  state.carriedEdit = editing ? { path: editing.dataset.path, text: editing.value } : null;
  showTree(true);
  showInfo().catch((e) => console.warn("info:", e));
  refreshPrograms();
}

// Paths the stream does not know: a row read before a change and used after
// it. They leave the trend.
function dropUnknown(paths) {
  const gone = paths.filter((path) => state.trend.includes(path));
  if (gone.length === 0) return;
  addNote("not in the application: " + gone.join(", "));
  for (const path of gone) removeFromTrend(path);
}

async function setRunning(running) {
  try {
    const answer = await api(running ? "api/start" : "api/stop", {});
    state.paused = answer.paused;
    showRunState();
    refreshPrograms();
  } catch (e) {
    alert(e.message);
  }
}
$("start").addEventListener("click", () => setRunning(true));
$("stop").addEventListener("click", () => setRunning(false));

// ---- online change -----------------------------------------------------------------

// What a change does, for the user to confirm: the counts, then the
// variables that lose their values.
function changeSummary(answer) {
  const counts = ["kept", "converted", "added", "reset", "dropped"]
    .map((action) => answer.counts[action] + " " + action)
    .join(", ");
  const lost = answer.entries.filter((e) => e.action === "reset" || e.action === "dropped");
  const lines = lost.slice(0, 12).map((e) => "  " + e.action + " " + e.path + (e.note ? " (" + e.note + ")" : ""));
  if (lost.length > lines.length) lines.push("  … and " + (lost.length - lines.length) + " more");
  return [counts, ...lines].join("\n");
}

async function onlineChange() {
  const button = $("change");
  button.disabled = true;
  try {
    const dry = await api("api/online-change", { dryRun: true });
    let question = "Take the changed application now?\n\n" + changeSummary(dry);
    if (dry.policy === "strict" && dry.strictRefuses)
      question += "\n\nThe strict policy will refuse it: it would reset or drop variables.";
    if (!confirm(question)) return;
    const taken = await api("api/online-change", {});
    addNote("online change taken, the tasks held for " + taken.pauseMicros + " µs: " +
            changeSummary(taken).split("\n")[0]);
  } catch (e) {
    addNote("online change refused: " + e.message);
    alert("The change was not taken: " + e.message);
  } finally {
    button.disabled = false;
  }
}
$("change").addEventListener("click", onlineChange);

// ---- start -------------------------------------------------------------------------------

// The header: the image, and each program with the period of its task.
async function showInfo() {
  const [info, tasks] = await Promise.all([api("api/info"), api("api/tasks")]);
  const periods = new Map(tasks.tasks.map((t) => [t.program, t.periodMs]));
  const programs = info.programs.map((name) => name + " every " + (periods.get(name) ?? info.periodMs) + " ms");
  $("image").textContent = info.image + " · " + programs.join(", ");
  document.title = info.image + " · Kivo";
  $("change").hidden = !info.onlineChange;
}

async function begin() {
  try {
    await showInfo();
    $("login").hidden = true;
  } catch (e) {
    return;
  }
  await showTree();
  const history = await api("api/messages");
  for (const m of history.messages) addMessage(m);
  refreshPrograms();
  setInterval(refreshPrograms, 1000);
  connect();
}

$("login").addEventListener("submit", (event) => {
  event.preventDefault();
  state.token = $("token").value;
  sessionStorage.setItem("kivo-token", state.token);
  begin();
});

begin();
