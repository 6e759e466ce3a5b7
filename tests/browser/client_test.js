// The JavaScript client in a real browser. Without an agent in the query:
// its rules against a scripted agent (back-off, how each request settles).
// With one: a whole session against the agent and the virtual board.
// Everything is reported to the test that loaded the page, which checks it.
//
// Query: report=<test's port>[&agent=<agent's port>&serial=<board's port>]
import {QuorvaneClient, RequestError, retryDelay, splitOutput, DEFAULT_BACKOFF, LIMITS} from "./quorvane.js";

const query = new URLSearchParams(location.search);
const reportUrl = "http://localhost:" + query.get("report") + "/report";

let reports = Promise.resolve();
function report(kind, text) {
  document.getElementById("log").textContent += kind + ": " + text + "\n";
  reports = reports.then(() => fetch(reportUrl, {method: "POST", mode: "no-cors", body: kind + "\n" + text}))
                   .catch(() => {});
}

// A WebSocket the test plays the agent on.
class ScriptedSocket {
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    ScriptedSocket.made.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.closed = true; }
  say(message) { this.onmessage({data: JSON.stringify(message)}); }
  drop(code = 1006, reason = "") { this.onclose({code, reason}); }
  static last() { return ScriptedSocket.made[ScriptedSocket.made.length - 1]; }
}
ScriptedSocket.made = [];

// Timers the test fires by hand.
function scriptedTimers() {
  const pending = [];
  return {
    pending,
    random: () => 0,
    setTimeout: (f, ms) => { const t = {f, ms}; pending.push(t); return t; },
    clearTimeout: (t) => { const i = pending.indexOf(t); if (i >= 0) pending.splice(i, 1); },
    fire() { const t = pending.shift(); t.f(); return t.ms; },
    // Fires the timer of `ms`, whichever it is in the list.
    fireAfter(ms) {
      const i = pending.findIndex((t) => t.ms === ms);
      if (i < 0) throw new Error("no timer of " + ms + " ms among " + JSON.stringify(pending.map((t) => t.ms)));
      const [t] = pending.splice(i, 1);
      t.f();
    },
  };
}

const settled = (promise) => promise.then((value) => ({value}), (error) => ({error}));
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function expect(condition, what) {
  if (!condition) throw new Error(what);
}
function expectEqual(actual, wanted, what) {
  const a = JSON.stringify(actual), w = JSON.stringify(wanted);
  if (a !== w) throw new Error(what + ": got " + a + ", wanted " + w);
}

const greeting = {type: "agent_status", content: "", version: "0.2.0"};

// A client already greeted by an agent that has `features`.
async function greetedClient(features = ["flash_progress", "reasons"]) {
  ScriptedSocket.made = [];
  const timers = scriptedTimers();
  const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
  const ready = client.connect();
  const socket = ScriptedSocket.last();
  socket.say(greeting);
  socket.say({type: "features", content: features});
  await ready;
  socket.sent = [];
  return {client, socket, timers};
}

const units = {
  async "retries with growing pauses while the agent is absent, and starts over once it was there"() {
    ScriptedSocket.made = [];
    const timers = scriptedTimers();
    const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
    const lost = [];
    client.addEventListener("agentlost", () => lost.push("lost"));
    const ready = client.connect();
    const waits = [];
    for (let i = 0; i < 7; ++i) {
      ScriptedSocket.last().drop();
      waits.push(timers.fire());
    }
    expectEqual(waits, [250, 500, 1000, 2000, 4000, 5000, 5000], "pauses");
    expectEqual(ScriptedSocket.made.length, 8, "attempts");
    expectEqual(lost, [], "agentlost before any greeting");
    ScriptedSocket.last().say(greeting);
    ScriptedSocket.last().say({type: "features", content: []});
    expectEqual(await ready, {version: "0.2.0", features: []}, "connect()");
    ScriptedSocket.last().drop();
    expectEqual(lost, ["lost"], "agentlost");
    expectEqual(timers.fire(), retryDelay(DEFAULT_BACKOFF, 0, () => 0), "first pause after a loss");
    client.close();
    expectEqual(timers.pending.length, 0, "timers after close()");
  },

  async "a check settles on its verdict, with the agent's reason or one of its own"() {
    const {client, socket} = await greetedClient();
    const first = settled(client.check("tm1638"));
    expectEqual(socket.sent, [{type: "check", content: {firmware: "tm1638"}}], "sent");
    socket.say({type: "serial_scan", content: ["/dev/ttyACM0"]});
    socket.say({type: "arduino_status", content: "flashed"});  // the old reader's, before the check
    socket.say({type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM0"});
    socket.say({type: "arduino_status", content: "flashed"});
    expectEqual(await first, {value: {port: "/dev/ttyACM0", firmware: "tm1638", candidates: ["/dev/ttyACM0"]}},
                "flashed");

    const cases = [
      [[{type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM0"},
        {type: "arduino_status", content: "wrong_firmware", reason: "runs 2.1.0.0"}],
       "wrong_firmware", "runs 2.1.0.0"],
      // "disconnected" holds once the agent answered behind it.
      [[{type: "arduino_status", content: "disconnected"}, {type: "features", content: []}],
       "disconnected", "no board was found, or its port could not be opened"],
    ];
    for (const [messages, kind, reason] of cases) {
      const outcome = settled(client.check("tm1638", {port: "/dev/ttyACM0"}));
      for (const m of messages) socket.say(m);
      const {error} = await outcome;
      expect(error instanceof RequestError, kind + ": not a RequestError");
      expectEqual([error.kind, error.reason], [kind, reason], kind);
    }
  },

  async "requests wait their turn: nothing is sent before the one under way has settled"() {
    const {client, socket} = await greetedClient();
    const check = client.check("tm1638");
    const output = client.output("HELLO");
    await tick();
    expectEqual(socket.sent.map((m) => m.type), ["check"], "while the check runs");
    socket.say({type: "arduino_status", content: "disconnected"});
    socket.say({type: "features", content: []});
    await settled(check);
    await output;
    expectEqual(socket.sent.map((m) => m.type), ["check", "features", "output"], "after it");
  },

  async "a run ends at the answer to the features asked right behind it"() {
    const {client, socket} = await greetedClient();
    const verified = client.run("tm1638");
    expectEqual(socket.sent, [{type: "run", content: {firmware: "tm1638"}},
                              {type: "features", content: ["flash_progress", "reasons"]}], "sent");
    socket.say({type: "state", content: "running"});
    socket.say({type: "features", content: ["flash_progress", "reasons"]});
    expectEqual(await verified, null, "on a verified board");

    const checked = client.run("tm1638");
    socket.say({type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM0"});
    socket.say({type: "arduino_status", content: "flashed"});
    socket.say({type: "features", content: ["flash_progress", "reasons"]});
    expectEqual((await checked).port, "/dev/ttyACM0", "after a check");

    const refused = settled(client.run("tm1638"));
    socket.say({type: "arduino_status", content: "disconnected", reason: "no board found on any serial port"});
    socket.say({type: "features", content: ["flash_progress", "reasons"]});
    expectEqual((await refused).error.reason, "no board found on any serial port", "without a board");
  },

  async "a flash reports its progress and settles on its outcome"() {
    const {client, socket} = await greetedClient();
    const seen = [];
    const done = client.flash({firmware: "tm1638", onProgress: (p) => seen.push(p.percent)});
    socket.say({type: "arduino_status", content: "reconnecting"});
    for (const percent of [0, 40, 100]) {
      socket.say({type: "flash_progress", content: {phase: "writing", percent}});
    }
    socket.say({type: "flash", content: "success"});
    await done;
    expectEqual(seen, [0, 40, 100], "progress");

    const failed = settled(client.flash({firmware: "tm1638", hex: ":00000001FF\n", programmer: "v1"}));
    expectEqual(socket.sent[1], {type: "flash", content: {model: "uno", firmware: "tm1638"},
                                 programmer: "v1", execution_mode: "accelerate", hex: ":00000001FF\n"},
                "an image of its own");
    // The kind the agent names; without one the port must be taken for closed.
    const failures = [
      [{kind: "bad_image", reason: "no data records"}, "bad_image", "no data records"],
      [{kind: "flash_failed", reason: "the board does not answer"}, "flash_failed", "the board does not answer"],
      [{}, "flash_failed", "the flash failed; the board's port is closed"],
    ];
    for (const [[fields, kind, reason], index] of failures.map((f, i) => [f, i])) {
      const outcome = index === 0 ? failed : settled(client.flash({firmware: "tm1638"}));
      socket.say({type: "flash", content: "fail", ...fields});
      expectEqual([(await outcome).error.kind, (await outcome).error.reason], [kind, reason], "fail " + kind);
    }

    const portless = settled(client.flash({firmware: "tm1638"}));
    socket.say({type: "arduino_status", content: "disconnected"});
    expectEqual((await portless).error.kind, "disconnected", "no port");
  },

  async "the agent going away fails the request under way and those waiting"() {
    const {client, socket} = await greetedClient();
    const check = settled(client.check("tm1638"));
    const output = settled(client.output("x"));
    socket.drop(1001, "the agent is stopping");
    for (const outcome of [await check, await output]) {
      const {kind, code, closeReason} = outcome.error;
      expectEqual([kind, code, closeReason], ["agent_lost", 1001, "the agent is stopping"], "the close");
    }
    client.close();
  },

  async "an agent without extensions: the client goes on without them"() {
    ScriptedSocket.made = [];
    const timers = scriptedTimers();
    const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
    const ready = client.connect();
    const socket = ScriptedSocket.last();
    socket.say(greeting);
    expectEqual(socket.sent, [{type: "features", content: ["flash_progress", "reasons", "handover"]}], "asked");
    expectEqual(timers.fire(), 2000, "wait for an answer");
    expectEqual((await ready).features, [], "features");
    socket.sent = [];
    await client.run("tm1638");
    expectEqual(socket.sent.map((m) => m.type), ["run"], "a run is only sent");
  },

  async "a handover is an event and fails what was pending"() {
    const {client, socket} = await greetedClient(["reasons", "handover"]);
    const events = [];
    client.addEventListener("handover", () => events.push("handover"));
    const check = settled(client.check("tm1638"));
    socket.say({type: "handover", content: "newer_frontend"});
    expectEqual(events, ["handover"], "event");
    expectEqual((await check).error.kind, "handover", "pending check");
    expect(!client.current, "still current");
    expectEqual((await settled(client.run("tm1638"))).error.kind, "handover", "a later request");
    expectEqual(socket.sent.map((m) => m.type), ["check"], "sent after the handover");
    const again = client.reconnect();
    ScriptedSocket.last().say(greeting);
    ScriptedSocket.last().say({type: "features", content: ["reasons", "handover"]});
    await again;
    expect(client.current, "current after reconnect()");
  },
};

// JSON can carry an object that no conversion to text survives.
const unprintable = {toString: 1, valueOf: 1};

// Hostile or broken agents: each message, said at its moment, is either
// ignored (the client works on as if it had not come) or ends the
// connection cleanly, after which the client tries again and connect()
// settles once a real agent answers.
const HOSTILE = [
  // [what, said when ("greeting", "features" or "greeted"), the message, "ignored" or "retried"]
  ["a version that is no text", "greeting", {type: "agent_status", content: "", version: unprintable}, "retried"],
  ["a version that is a number", "greeting", {type: "agent_status", content: "", version: 2}, "retried"],
  ["no version", "greeting", {type: "agent_status", content: ""}, "retried"],
  ["something else before the greeting", "greeting", {type: "features", content: ["reasons"]}, "ignored"],
  ["no object", "greeting", [1, 2], "ignored"],
  ["features that are no list", "features", {type: "features", content: unprintable}, "ignored"],
  ["features that are partly no text", "features", {type: "features", content: [unprintable, 7, "reasons"]}, "ignored"],
  ["a state that is no text", "greeted", {type: "state", content: unprintable}, "ignored"],
  ["ports that are no text", "greeted", {type: "serial_scan", content: [unprintable]}, "ignored"],
  ["a key without an id", "greeted", {type: "input", content: {id: unprintable, value: 1}}, "ignored"],
  ["progress that is no number", "greeted", {type: "flash_progress", content: {phase: unprintable, percent: "x"}}, "ignored"],
  ["a board status that is no text", "greeted", {type: "arduino_status", content: unprintable, reason: unprintable}, "ignored"],
  ["a handover that says nothing", "greeted", {type: "handover", content: unprintable}, "handed over"],
];

units["hostile messages are ignored or end the connection, and connect() settles all the same"] = async () => {
  for (const [what, when, message, outcome] of HOSTILE) {
    await hostileCase(what, when, message, outcome).catch((error) => {
      throw new Error(what + ": " + error.message);
    });
  }
};

async function hostileCase(what, when, message, outcome) {
  {
    ScriptedSocket.made = [];
    const timers = scriptedTimers();
    const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
    const events = [];
    for (const type of ["board", "scan", "key", "state", "progress", "handover"]) {
      client.addEventListener(type, (e) => events.push([type, e.detail]));
    }
    const ready = settled(client.connect());
    const first = ScriptedSocket.last();
    if (when !== "greeting") first.say(greeting);
    if (when === "greeted") first.say({type: "features", content: ["reasons", "handover"]});
    first.say(message);
    // An answer that is no list is none: the wait for one decides.
    if (when === "features" && !Array.isArray(message.content)) {
      expectEqual(timers.fire(), 2000, what + ": the wait for features");
    }
    if (outcome === "retried") {
      expect(first.closed, what + ": connection not ended");
      expectEqual(timers.fire(), 250, what + ": retried after");
      ScriptedSocket.last().say(greeting);
      ScriptedSocket.last().say({type: "features", content: ["reasons"]});
      expectEqual((await ready).value, {version: "0.2.0", features: ["reasons"]}, what + ": connect()");
    } else {
      if (when === "greeting") {
        first.say(greeting);
        first.say({type: "features", content: ["reasons"]});
      }
      const {value, error} = await ready;
      expect(!error, what + ": connect() failed: " + error);
      expect(!first.closed, what + ": connection ended");
      expectEqual(ScriptedSocket.made.length, 1, what + ": connections");
      const features = when === "features" ? (Array.isArray(message.content) ? ["reasons"] : []) : ["reasons", "handover"];
      expectEqual(value.features, when === "greeting" ? ["reasons"] : features, what + ": features");
      for (const [type, detail] of events) {
        // What reaches a listener is only text and numbers.
        expect(JSON.stringify(detail) !== undefined && !JSON.stringify(detail).includes("toString"),
               what + ": " + type + " event carries " + JSON.stringify(detail));
      }
      if (outcome === "ignored") {
        // It still works: a check is answered.
        const check = client.check("tm1638");
        first.say({type: "arduino_status", content: "disconnected", reason: "no board"});
        if (first.sent[first.sent.length - 1].type === "features") first.say({type: "features", content: []});
        expectEqual((await settled(check)).error.reason, "no board", what + ": a later check");
      } else {
        expectEqual(events.map(([type]) => type), ["handover"], what + ": events");
      }
    }
    client.close();
  }
}

// A program that takes the connection and never greets: the client gives up
// on it and tries again, rather than wait for ever.
units["a connection that is never greeted is tried again"] = async () => {
  ScriptedSocket.made = [];
  const timers = scriptedTimers();
  const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
  const ready = client.connect();
  const silent = ScriptedSocket.last();
  expectEqual(timers.fire(), 10000, "the wait for a greeting");
  expect(silent.closed, "the silent connection was not ended");
  expectEqual(timers.fire(), 250, "then a retry");
  ScriptedSocket.last().say(greeting);
  ScriptedSocket.last().say({type: "features", content: []});
  expectEqual(await ready, {version: "0.2.0", features: []}, "connect()");
  client.close();
};

units["each pause is its back-off step less a random share of at most the jitter"] = async () => {
  const backoff = {first: 250, most: 5000, factor: 2, jitter: 0.5};
  for (let attempt = 0; attempt < 10; ++attempt) {
    const full = Math.min(5000, 250 * 2 ** attempt);
    const pauses = [0, 0.25, 0.999].map((r) => retryDelay(backoff, attempt, () => r));
    expectEqual(pauses[0], full, "attempt " + attempt + ", no share taken");
    for (const pause of pauses) {
      expect(pause >= full / 2 && pause <= full, "attempt " + attempt + ": " + pause + " outside [" + full / 2 + ", " + full + "]");
    }
    expect(pauses[2] < pauses[1] && pauses[1] < pauses[0], "attempt " + attempt + ": the share taken follows the random number");
  }
  expectEqual(retryDelay({first: 250, most: 5000, factor: 2}, 3, () => 0.9), 2000, "without jitter");
};

units["long output is split into messages under the agent's limit, at line breaks first"] = async () => {
  const size = (content) => new TextEncoder().encode(JSON.stringify({type: "output", content})).length;
  const room = 100;  // a small limit shows the same cuts as the agent's
  const cases = [
    // [what, text, expected contents (null: only the rules below)]
    ["text that fits", "HELLO\r\nWORLD", ["HELLO\r\nWORLD"]],
    ["lines gathered while they fit", ("L".repeat(30) + "\r\n").repeat(6),
     ["L".repeat(30) + "\n" + "L".repeat(30), "L".repeat(30) + "\n" + "L".repeat(30), "L".repeat(30) + "\n" + "L".repeat(30) + "\n"]],
    ["a line too long for one message, of accents and emoji", "Olá, João! 🎉".repeat(20), null],
    ["characters that grow in JSON", "\"\\\u0001".repeat(40) + "\rend", null],
  ];
  for (const [what, text, wanted] of cases) {
    const contents = splitOutput(text, room);
    if (wanted) expectEqual(contents, wanted, what);
    for (const content of contents) expect(size(content) <= room, what + ": " + size(content) + " bytes");
    // Nothing lost, nothing cut inside a character.
    const flat = (t) => t.split(/\r\n|\r|\n/).join("");
    if (contents.length > 1) expectEqual(flat(contents.join("\n")), flat(text), what + ": the text");
    expect(!contents.some((c) => /[\uD800-\uDBFF]$|^[\uDC00-\uDFFF]/.test(c)), what + ": a character cut in two");
  }
  // The client sends each as an output of its own.
  const {client, socket} = await greetedClient();
  await client.output("x".repeat(LIMITS.output));
  expectEqual(socket.sent.map((m) => m.content.length), [LIMITS.output - 30, 30], "sent");
};

// Every way a connection ends, and what the client and its requests say.
units["every close says why: kind, code and reason reach the events and each pending request"] = async () => {
  const cases = [
    // [code, reason, kind, event, next attempt after (ms)]
    [4001, "pages from this origin may not use the agent", "refused", "refused", 30000],
    [4003, "the page belongs to another account", "refused", "refused", 30000],
    [1008, "message is not JSON", "protocol", "agentlost", 250],
    [1009, "output message too big: 17441 bytes, at most 16384", "too_big", "agentlost", 250],
    [1001, "the agent is stopping", "agent_lost", "agentlost", 250],
    [1006, "", "agent_lost", "agentlost", 250],
  ];
  for (const [code, reason, kind, event, pause] of cases) {
    const what = code + " " + kind;
    const {client, socket, timers} = await greetedClient();
    const events = [];
    for (const type of ["refused", "agentlost", "retry"]) client.addEventListener(type, (e) => events.push([type, e.detail]));
    const pending = [settled(client.check("tm1638")), settled(client.output("x"))];
    socket.drop(code, reason);
    for (const outcome of pending) {
      const error = (await outcome).error;
      expect(error instanceof RequestError, what + ": no RequestError");
      expectEqual([error.kind, error.code, error.closeReason], [kind, code, reason], what + ": the request's error");
    }
    const told = event === "refused" ? [["refused", {code, reason}]]
                                     : [["agentlost", {kind, code, reason}], ["retry", {attempt: 0, delay: 250}]];
    expectEqual(events, told, what + ": events");
    // While refused, a request fails at once, and connect() says so.
    if (kind === "refused") {
      expectEqual((await settled(client.run("tm1638"))).error.kind, "refused", what + ": a later request");
      expectEqual((await settled(client.connect())).error.closeReason, reason, what + ": connect()");
    }
    const attempts = ScriptedSocket.made.length;
    timers.fireAfter(pause);
    expectEqual(ScriptedSocket.made.length, attempts + 1, what + ": the next attempt");
    client.close();
  }
};

units["the browser coming online or the page into view tries at once"] = async () => {
  const wakeups = [
    ["online", () => window.dispatchEvent(new Event("online"))],
    ["visible", () => document.dispatchEvent(new Event("visibilitychange"))],
  ];
  for (const [what, wake] of wakeups) {
    ScriptedSocket.made = [];
    const timers = scriptedTimers();
    const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
    client.connect().catch(() => {});
    ScriptedSocket.last().drop(4001, "refused");
    wake();
    expectEqual(ScriptedSocket.made.length, 2, what + ": attempts");
    expect(!timers.pending.some((t) => t.ms === 30000), what + ": the slow retry still waits");
    client.close();
    wake();
    expectEqual(ScriptedSocket.made.length, 2, what + ": after close()");
  }
};

units["a request before the agent greets waits for it, up to its time-out"] = async () => {
  ScriptedSocket.made = [];
  const timers = scriptedTimers();
  const client = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
  const ready = client.connect();
  const early = settled(client.output("HELLO"));
  const late = settled(client.check("tm1638", {timeout: 3000}));
  ScriptedSocket.last().drop();  // the agent is not up yet
  timers.fireAfter(250);
  timers.fireAfter(3000);
  expectEqual((await late).error?.kind, "timeout", "the check, after 3 s");
  const socket = ScriptedSocket.last();
  socket.say(greeting);
  socket.say({type: "features", content: ["reasons"]});
  await ready;
  expectEqual(await early, {value: undefined}, "the output, once greeted");
  expectEqual(socket.sent.map((m) => m.type), ["features", "output"], "sent");
  client.close();
};

units["a request given up fails at once, and its late answers settle nothing else"] = async () => {
  for (const how of ["timeout", "aborted"]) {
    const {client, socket, timers} = await greetedClient();
    const abort = new AbortController();
    const first = settled(client.check("tm1638", {signal: abort.signal}));
    const next = settled(client.check("tm1638", {port: "/dev/ttyACM1"}));
    if (how === "timeout") timers.fireAfter(10000);
    else abort.abort();
    const error = (await first).error;
    expectEqual(error?.kind, how, how + ": kind");
    // The agent is still at the first check: only a question asked behind it goes out.
    expectEqual(socket.sent.map((m) => m.type), ["check", "features"], how + ": sent");
    socket.say({type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM0"});
    socket.say({type: "arduino_status", content: "flashed"});
    socket.say({type: "features", content: []});
    expectEqual(socket.sent.length, 3, how + ": the next check after the answer");
    expectEqual(socket.sent[2].serial_port, "/dev/ttyACM1", how + ": the next check");
    socket.say({type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM1"});
    socket.say({type: "arduino_status", content: "flashed"});
    expectEqual((await next).value?.port, "/dev/ttyACM1", how + ": the next check's own answer");
    const before = new AbortController();
    before.abort();
    expectEqual((await settled(client.output("x", {signal: before.signal}))).error.kind, "aborted", how + ": aborted before");
    client.close();
  }
};

units["refused before it is sent: too big for the agent, or an agent of another major version"] = async () => {
  const {client, socket} = await greetedClient();
  const big = await settled(client.check("tm1638", {port: "/dev/" + "x".repeat(LIMITS.other)}));
  expectEqual(big.error?.kind, "too_big", "a port name too long");
  expectEqual(socket.sent, [], "sent");
  client.close();

  ScriptedSocket.made = [];
  const timers = scriptedTimers();
  const newer = new QuorvaneClient({WebSocket: ScriptedSocket, ...timers});
  const seen = [];
  newer.addEventListener("incompatible", (e) => seen.push(e.detail));
  const ready = settled(newer.connect());
  ScriptedSocket.last().say({type: "agent_status", content: "", version: "1.0.0"});
  expectEqual((await ready).error?.kind, "incompatible", "connect()");
  expectEqual(seen, [{version: "1.0.0", supported: "0.x"}], "event");
  expect(ScriptedSocket.last().closed, "the connection stays open");
  expectEqual(ScriptedSocket.last().sent, [], "sent to it");
  expectEqual((await settled(newer.output("x"))).error?.kind, "incompatible", "a request");
  newer.close();
};

// The board model against what the agent says, step by step: each row is
// a message said or a request made, and the state (and restarts) after it.
units["the board model follows the agent's messages through every state"] = async () => {
  const connected = (port) => ({type: "arduino_status", content: "connected", ...(port ? {serial_port: port} : {})});
  const status = (content) => ({type: "arduino_status", content});
  const P = "/dev/ttyACM0";
  const sequences = {
    "a check, a loss and the board's return": [
      [(c) => c.check("tm1638", {port: P}), "checking", P],
      [status("flashed"), "checking", P],  // the old reader's, before the port was opened
      [connected(P), "checking", P],
      [status("flashed"), "ready", P, "tm1638"],
      [status("reconnecting"), "reconnecting", P, "tm1638"],
      [connected("/dev/ttyACM1"), "reconnecting", "/dev/ttyACM1", "tm1638"],
      [status("flashed"), "ready", "/dev/ttyACM1", "tm1638", "reopened"],
      [status("reconnecting"), "reconnecting", "/dev/ttyACM1", "tm1638"],
      [status("disconnected"), "no_board", "/dev/ttyACM1"],
    ],
    "a flash and the reopen after it": [
      [(c) => c.flash({firmware: "tm1638"}), "flashing", null],
      [status("reconnecting"), "flashing", null],
      [{type: "flash", content: "success"}, "just_flashed", null],
      [connected(), "just_flashed", null],
      [status("flashed"), "ready", null, "tm1638", "flashed"],
    ],
    "a refused image leaves the board as it was; a failed flash closes it": [
      [(c) => c.check("tm1638"), "checking", null],
      [connected(P), "checking", P],
      [status("wrong_firmware"), "unverified", P],
      [(c) => c.flash({firmware: "tm1638", hex: ":00000001FF\n"}), "flashing", P],
      [{type: "flash", content: "fail", kind: "bad_image"}, "unverified", P],
      [(c) => c.flash({firmware: "tm1638"}), "flashing", P],
      [{type: "flash", content: "fail", kind: "flash_failed"}, "no_board", P],
    ],
    "a tab that connected between a flash's success and the reopen": [
      [connected(), "unverified", null, null, "reopened"],
      [status("flashed"), "ready", null],
    ],
    "a board not verified before comes back unverified": [
      [(c) => c.check("tm1638", {port: P}), "checking", P],
      [connected(P), "checking", P],
      [status("wrong_firmware"), "unverified", P],
      [status("reconnecting"), "reconnecting", P],
      [connected(), "unverified", P, null, "reopened"],
    ],
  };
  for (const [name, steps] of Object.entries(sequences)) {
    const {client, socket} = await greetedClient();
    const restarts = [];
    const changes = [];
    client.addEventListener("restarted", (e) => restarts.push(e.detail));
    client.addEventListener("boardchange", (e) => changes.push(e.detail));
    for (const [index, [step, state, port, firmware = null, restart]] of steps.entries()) {
      const what = name + ", step " + (index + 1);
      const before = restarts.length;
      if (typeof step === "function") step(client).catch(() => {});
      else socket.say(step);
      expectEqual(client.board, {state, port, firmware, verified: state === "ready"}, what);
      expect(Object.isFrozen(client.board), what + ": the board can be changed");
      expectEqual(restarts.slice(before), restart ? [{port, cause: restart}] : [], what + ": restarts");
    }
    expectEqual(changes[changes.length - 1], client.board, name + ": the last boardchange");
    client.close();
  }
};

units["run names the port known, checks it first, and runs only on its success"] = async () => {
  const {client, socket} = await greetedClient();
  const first = settled(client.run("tm1638", {port: "/dev/ttyACM0"}));
  expectEqual(socket.sent, [{type: "check", content: {firmware: "tm1638"}, serial_port: "/dev/ttyACM0"}], "a check first");
  socket.say({type: "arduino_status", content: "connected", serial_port: "/dev/ttyACM0"});
  socket.say({type: "arduino_status", content: "flashed"});
  expectEqual(socket.sent.slice(1).map((m) => m.type), ["run", "features"], "then the run");
  socket.say({type: "features", content: []});
  expectEqual((await first).value?.port, "/dev/ttyACM0", "the check's result");

  // After the board was lost for good, the port is still named.
  socket.say({type: "arduino_status", content: "reconnecting"});
  socket.say({type: "arduino_status", content: "disconnected"});
  socket.sent = [];
  const again = settled(client.run("tm1638"));
  expectEqual(socket.sent.map((m) => [m.type, m.serial_port]), [["check", "/dev/ttyACM0"]], "after a loss");
  socket.say({type: "arduino_status", content: "disconnected", reason: "could not open port"});
  socket.say({type: "features", content: []});
  expectEqual((await again).error?.kind, "disconnected", "the board is not there");
  expectEqual(socket.sent.map((m) => m.type), ["check", "features"], "no run without a board");
  client.close();
};

units["a check cut short by the agent stopping is agent_lost"] = async () => {
  const {client, socket} = await greetedClient();
  const check = settled(client.check("tm1638"));
  socket.say({type: "arduino_status", content: "disconnected", reason: "interrupted: /dev/ttyACM0"});
  socket.drop(1001, "the agent is stopping");
  const error = (await check).error;
  expectEqual([error.kind, error.code], ["agent_lost", 1001], "the check");
};

async function runUnits() {
  for (const [name, test] of Object.entries(units)) {
    try {
      // A request that never settles is a fault too.
      await Promise.race([test(), new Promise((_, no) => setTimeout(() => no(new Error("did not finish")), 10000))]);
      report("unit", "ok " + name);
    } catch (error) {
      report("unit", "FAILED " + name + ": " + (error && error.stack ? error.stack : error));
    }
  }
  report("step", "units done");
}

// A whole session against the real agent and board, the test moving the
// board and starting and stopping the agent when the page says so.
async function session() {
  const url = "ws://localhost:" + query.get("agent") + "/";
  const port = query.get("serial");
  const agent = new QuorvaneClient({url});
  const keys = [];
  let wake = () => {};
  const waitFor = async (ready) => { while (!ready()) await new Promise((r) => (wake = r)); };
  agent.addEventListener("key", (e) => { keys.push(e.detail); wake(); });
  agent.addEventListener("state", (e) => report("state", e.detail.text));
  agent.addEventListener("board", (e) => report("board", e.detail.status));
  let shown = "no_board";
  agent.addEventListener("boardchange", (e) => {
    if (e.detail.state !== shown) report("boardstate", (shown = e.detail.state));
    wake();
  });
  agent.addEventListener("restarted", (e) => report("restarted", e.detail.cause + " " + e.detail.port));
  agent.addEventListener("agentlost", (e) => {
    report("lost", [e.detail.kind, e.detail.code, e.detail.reason].join(" "));
    report("step", "agent lost");
  });
  const failure = (error) => [error.kind, error.code ?? "", error.closeReason ?? error.reason].join(" ");

  // Asked before the agent is up: it waits for the greeting.
  const ready = agent.connect();
  const early = agent.check("tm1638", {port, timeout: 60000});
  report("step", "waiting for the agent");
  const {features} = await ready;
  report("features", features.join(" "));
  const board = await early;
  report("check", board.port + " " + board.firmware);
  report("run", JSON.stringify(await agent.run("tm1638")));
  await agent.output("HELLO 42");
  report("step", "output sent");
  await waitFor(() => keys.length > 0);
  report("key", keys[0].id + " " + keys[0].pressed);

  // Given up while the agent is still at it: the next check gets its own answer.
  await agent.check("tm1638", {port, timeout: 300}).then(
      () => report("error", "a check of 0.3 s succeeded"), (error) => report("gave up", error.kind));
  report("check again", (await agent.check("tm1638", {port})).port);

  report("step", "unplug the board");
  await waitFor(() => agent.board.state === "reconnecting");
  await waitFor(() => agent.board.state === "ready");

  const progress = [];
  await agent.flash({firmware: "tm1638", onProgress: (p) => progress.push(p.phase + " " + p.percent)});
  report("flash", "success after " + JSON.stringify(progress));
  await waitFor(() => agent.board.state === "ready");
  await agent.flash({firmware: "tm1638", hex: "this is no image\n"}).then(
      () => report("error", "a flash of no image succeeded"), (error) => report("reason", error.kind + ": " + error.reason));
  // A flash avrdude cannot do leaves the port closed.
  await agent.flash({firmware: "tm1638", programmer: "v9"}).then(
      () => report("error", "a flash with no such programmer succeeded"), (error) => report("flash failed", error.kind));

  // A firmware the agent does not know ends the connection; the close says why.
  await agent.run("tm9999").then(() => report("error", "an unknown firmware ran"),
                                 (error) => report("unknown firmware", failure(error)));
  await agent.connect();

  // A newer frontend takes over; an agent that offers handover tells this
  // one. The newer asks for more than the agent takes in one message.
  const told = new Promise((resolve) => agent.addEventListener("handover", resolve, {once: true}));
  const newer = new QuorvaneClient({url, features: ["x".repeat(LIMITS.other)]});
  const tooBig = new Promise((resolve) => newer.addEventListener("agentlost", (e) => resolve(e.detail), {once: true}));
  newer.connect().catch(() => {});
  if (features.includes("handover")) {
    await told;
    report("handover", "told");
  } else {
    report("handover", "not offered");
  }
  const closed = await tooBig;
  report("too big", [closed.kind, closed.code, closed.reason].join(" "));
  newer.close();

  // Taken back and flashed: a page that connects while the agent reopens
  // the board hears how the reopen ends.
  await agent.reconnect();
  await agent.check("tm1638", {port});
  await agent.flash({firmware: "tm1638"});
  const second = new QuorvaneClient({url});
  const seen = [];
  let reopened = () => {};
  second.addEventListener("boardchange", (e) => {
    seen.push(e.detail.state);
    if (e.detail.state === "ready") reopened();
  });
  second.addEventListener("restarted", (e) => seen.push("restarted " + e.detail.cause));
  await Promise.all([second.connect(), new Promise((resolve) => (reopened = resolve))]);
  report("second page", seen.join(" "));
  second.close();

  // Taken back, and the agent stopped while it checks the board.
  await agent.reconnect();
  const stopped = agent.check("tm1638", {port});
  report("step", "checking");
  await stopped.then(() => report("error", "a check outlived the agent"), (error) => report("stopped", failure(error)));
  report("step", "done");
}

// A page the agent refuses, and one with no agent at all: the first is told
// why and asked again only slowly; the second keeps retrying.
async function refusedSession() {
  const failure = (error) => [error.kind, error.code, error.closeReason].join(" ");
  const refusing = new QuorvaneClient({url: "ws://localhost:" + query.get("refused") + "/", slowRetry: 1000});
  const events = [];
  for (const type of ["refused", "retry", "agentlost", "agent"]) refusing.addEventListener(type, () => events.push(type));
  let refusals = 0;
  const twice = new Promise((resolve) => refusing.addEventListener("refused", (e) => {
    report("refused", e.detail.code + " " + e.detail.reason);
    if (++refusals === 2) resolve();
  }));
  report("connect", await refusing.connect().then(() => "connected", failure));
  report("request", await refusing.output("x").then(() => "sent", failure));
  await twice;  // asked again after the slow pause, and refused again
  refusing.close();
  report("events", events.join(" "));

  const absent = new QuorvaneClient({url: "ws://localhost:" + query.get("absent") + "/"});
  const seen = [];
  let wake = () => {};
  for (const type of ["refused", "retry", "agentlost", "agent"]) absent.addEventListener(type, () => { seen.push(type); wake(); });
  absent.connect().catch(() => {});
  while (seen.length < 2) await new Promise((r) => (wake = r));
  absent.close();
  report("absent", seen.join(" "));
  report("step", "done");
}

const mode = query.has("agent") ? session : query.has("refused") ? refusedSession : runUnits;
mode().catch((error) => report("error", String(error)));
