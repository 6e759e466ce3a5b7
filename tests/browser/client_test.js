// The JavaScript client in a real browser. Without an agent in the query:
// its rules against a scripted agent (back-off, how each request settles).
// With one: a whole session against the agent and the virtual board.
// Everything is reported to the test that loaded the page, which checks it.
//
// Query: report=<test's port>[&agent=<agent's port>&serial=<board's port>]
import {QuorvaneClient, RequestError, retryDelay, DEFAULT_BACKOFF} from "./quorvane.js";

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
  drop() { this.onclose({}); }
  static last() { return ScriptedSocket.made[ScriptedSocket.made.length - 1]; }
}
ScriptedSocket.made = [];

// Timers the test fires by hand.
function scriptedTimers() {
  const pending = [];
  return {
    pending,
    setTimeout: (f, ms) => { const t = {f, ms}; pending.push(t); return t; },
    clearTimeout: (t) => { const i = pending.indexOf(t); if (i >= 0) pending.splice(i, 1); },
    fire() { const t = pending.shift(); t.f(); return t.ms; },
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
    expectEqual(timers.fire(), retryDelay(DEFAULT_BACKOFF, 0), "first pause after a loss");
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
      [[{type: "arduino_status", content: "disconnected"}],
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
    await settled(check);
    await output;
    expectEqual(socket.sent.map((m) => m.type), ["check", "output"], "after it");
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
    socket.say({type: "flash", content: "fail", reason: "no data records"});
    expectEqual([(await failed).error.kind, (await failed).error.reason], ["fail", "no data records"], "fail");

    const portless = settled(client.flash({firmware: "tm1638"}));
    socket.say({type: "arduino_status", content: "disconnected"});
    expectEqual((await portless).error.kind, "disconnected", "no port");
  },

  async "the agent going away fails the request under way and those waiting"() {
    const {client, socket} = await greetedClient();
    const check = settled(client.check("tm1638"));
    const output = settled(client.output("x"));
    socket.drop();
    expectEqual([(await check).error.kind, (await output).error.kind], ["agent_lost", "agent_lost"], "kinds");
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

// A whole session against the real agent and board.
async function session() {
  const agent = new QuorvaneClient({url: "ws://localhost:" + query.get("agent") + "/"});
  const keys = [];
  let wake = () => {};
  agent.addEventListener("key", (e) => { keys.push(e.detail); wake(); });
  agent.addEventListener("state", (e) => report("state", e.detail.text));
  agent.addEventListener("board", (e) => report("board", e.detail.status));
  agent.addEventListener("agentlost", () => report("step", "agent lost"));
  const waitFor = async (ready) => { while (!ready()) await new Promise((r) => (wake = r)); };

  const {features} = await agent.connect();
  report("features", features.join(" "));
  const board = await agent.check("tm1638", {port: query.get("serial")});
  report("check", board.port + " " + board.firmware);
  report("run", JSON.stringify(await agent.run("tm1638")));
  await agent.output("HELLO 42");
  report("step", "output sent");
  await waitFor(() => keys.length > 0);
  report("key", keys[0].id + " " + keys[0].pressed);

  const progress = [];
  await agent.flash({firmware: "tm1638", onProgress: (p) => progress.push(p.phase + " " + p.percent)});
  report("flash", "success after " + JSON.stringify(progress));
  try {
    await agent.flash({firmware: "tm1638", hex: "this is no image\n"});
    report("error", "a flash of no image succeeded");
  } catch (error) {
    report("reason", error.kind + ": " + error.reason);
  }

  // A newer frontend takes over; an agent that offers handover tells this one.
  const told = new Promise((resolve) => agent.addEventListener("handover", resolve, {once: true}));
  const newer = new QuorvaneClient({url: "ws://localhost:" + query.get("agent") + "/"});
  await newer.connect();
  if (features.includes("handover")) {
    await told;
    report("handover", "told");
  } else {
    report("handover", "not offered");
  }
  newer.close();
  report("step", "done");
}

(query.has("agent") ? session() : runUnits()).catch((error) => report("error", String(error)));
