// The test console: every request of the protocol behind a button, and
// everything the agent says shown as it comes, in words. Built on the same
// client a frontend would use; served by the agent, so always allowed. Any
// page can open it, so it connects only when its user asks: connecting takes
// the board from whichever page has it.
import {QuorvaneClient, RequestError} from "/console/quorvane.js";

const $ = (id) => document.getElementById(id);

// The agent takes a flash message of up to 256 KiB.
const LARGEST_IMAGE = 256 * 1024 - 1024;
const KEPT_LINES = 200;

const client = new QuorvaneClient({url: "ws://" + location.host + "/"});

function time() {
  return new Date().toLocaleTimeString();
}

// Adds a line to a list, newest first, keeping the last few hundred.
function addLine(list, text, kind) {
  const item = document.createElement("li");
  const when = document.createElement("time");
  when.textContent = time();
  item.append(when, " ", text);
  if (kind) item.className = kind;
  list.prepend(item);
  while (list.children.length > KEPT_LINES) list.lastElementChild.remove();
}

function show(element, text, kind) {
  element.textContent = text;
  element.className = kind ?? "";
}

// A page's policy violation is a fault of this console; say so where it shows.
document.addEventListener("securitypolicyviolation", (event) => {
  addLine($("messages"), "blocked by the page's policy: " + event.violatedDirective, "bad");
});

// The board's state as the client follows it, in words.
const BOARD_STATE_WORDS = {
  no_board: ["no board", "bad"],
  checking: ["checking: the port is opened and asked for its firmware…", "warn"],
  ready: ["ready", "good"],
  unverified: ["port open, but the board does not run the expected firmware", "bad"],
  reconnecting: ["the port was lost; the agent tries to reopen it", "warn"],
  flashing: ["flashing: wait until it is done", "warn"],
  just_flashed: ["flashed; the port reopens and the board is asked again", "warn"],
};

function showBoard(board) {
  const [words, kind] = BOARD_STATE_WORDS[board.state] ?? [board.state, ""];
  let text = words;
  if (board.firmware && board.state === "ready") text += ": runs " + board.firmware;
  if (board.port) text += " (" + board.port + ")";
  show($("board-status"), text, kind);
}

// Why a request failed, in the client's words for its kind.
const KIND_WORDS = {
  refused: "the agent refuses this page",
  agent_lost: "the agent went away",
  too_big: "the message was too big for the agent",
  protocol: "the agent could not read a message",
  disconnected: "no board was found",
  wrong_firmware: "the board does not run the expected firmware",
  bad_image: "the image was refused before the board was touched; the board runs on",
  flash_failed: "the flash failed; the board's port stays closed",
  timeout: "no answer in time",
  handover: "another frontend took over the board",
  closed: "the connection was closed",
  aborted: "cancelled",
  incompatible: "the agent speaks another version of the protocol",
};

function failure(error) {
  if (!(error instanceof RequestError)) return String(error?.message ?? error);
  const words = KIND_WORDS[error.kind];
  let text = error.kind + (words ? " (" + words + ")" : "");
  if (error.reason && error.reason !== words) text += ": " + error.reason;
  if (error.code) text += " [close " + error.code + (error.closeReason ? " " + error.closeReason : "") + "]";
  return text;
}

// The board's eight keys, each lit while it is held.
const KEY_COUNT = 8;
const keyStrip = [];
for (let id = 0; id < KEY_COUNT; id++) {
  const key = document.createElement("span");
  key.className = "key";
  key.textContent = String(id);
  key.title = "key " + id + " (S" + (id + 1) + " on the module)";
  $("keys").append(key);
  keyStrip.push(key);
}
function showKey(id, pressed) {
  const key = keyStrip[id];
  if (!key) return;
  key.classList.toggle("pressed", pressed);
  key.title = "key " + id + " (S" + (id + 1) + " on the module)" + (pressed ? ": pressed" : "");
}
// A restarted or lost board holds no key.
const releaseAllKeys = () => keyStrip.forEach((key, id) => showKey(id, false));

const ACTIONS = ["scan", "check", "run", "flash", "send", "clear"];
// The actions wait for a connection of the user's asking and for the action
// under way, and Send for a text.
let connected = false;
let busy = false;
function updateActions() {
  for (const id of ACTIONS) $(id).disabled = !connected || busy;
  const empty = $("output").value === "";
  $("send").disabled ||= empty;
  $("send").title = empty ? "type a text first" : "";
}
function enableActions(enabled) {
  connected = enabled;
  updateActions();
}
$("output").addEventListener("input", updateActions);
enableActions(false);

client.addEventListener("agent", (e) => {
  enableActions(true);
  $("take-board").hidden = true;
  const extensions = e.detail.features.length ? e.detail.features.join(", ") : "none";
  show($("agent-status"), "connected: version " + e.detail.version + ", extensions: " + extensions, "good");
  showBoard(client.board);
});
client.addEventListener("retry", (e) => {
  show($("agent-status"), "not reachable; next try in " + (e.detail.delay / 1000).toFixed(1) + " s", "bad");
});
client.addEventListener("refused", (e) => {
  enableActions(false);
  show($("agent-status"), "refused: " + (e.detail.reason || "the agent refuses this page"), "bad");
});
client.addEventListener("incompatible", (e) => {
  enableActions(false);
  show($("agent-status"), "the agent's version " + e.detail.version + " is not the " + e.detail.supported +
       " this console is written for", "bad");
});
client.addEventListener("agentlost", (e) => {
  enableActions(false);
  releaseAllKeys();
  const kind = e.detail.kind || "agent_lost";
  let text = kind + " (" + (KIND_WORDS[kind] ?? "the connection ended") + ")";
  if (e.detail.code) text += " [close " + e.detail.code + (e.detail.reason ? " " + e.detail.reason : "") + "]";
  show($("agent-status"), text, "bad");
});
client.addEventListener("handover", () => {
  enableActions(false);
  show($("agent-status"), "another frontend took over the board; this page gets nothing more", "warn");
  const again = document.createElement("button");
  again.type = "button";
  again.textContent = "Take over again";
  again.addEventListener("click", () => client.reconnect());
  $("agent-status").append(" ", again);
});
// Until the agent greets, the page knows nothing of the board.
client.addEventListener("boardchange", (e) => showBoard(e.detail));
client.addEventListener("board", (e) => {
  const {status, port, reason} = e.detail;
  addLine($("events"), "agent says: " + status + (port ? " (" + port + ")" : "") + (reason ? ": " + reason : ""),
          "board");
});
client.addEventListener("restarted", (e) => {
  releaseAllKeys();
  addLine($("events"), "the board restarted (" + e.detail.cause + "): its program stopped; press Run to start it",
          "board");
});
client.addEventListener("scan", (e) => {
  const list = $("port-candidates");
  list.replaceChildren();
  for (const name of ["auto_scan", ...e.detail.ports]) {
    const option = document.createElement("option");
    option.value = name;
    list.append(option);
  }
  addLine($("events"), "scan offered: " + (e.detail.ports.join(", ") || "no port"), "board");
});
client.addEventListener("key", (e) => {
  showKey(e.detail.id, e.detail.pressed);
  addLine($("events"), "key " + e.detail.id + (e.detail.pressed ? " pressed" : " released"), "key");
});
client.addEventListener("state", (e) => {
  addLine($("events"), "state: " + e.detail.text, "state");
});
client.addEventListener("message", (e) => {
  addLine($("messages"), JSON.stringify(e.detail.message));
});

// Runs one action: its buttons wait, and its outcome is said in words.
async function act(doing, action, done) {
  busy = true;
  updateActions();
  show($("outcome"), doing + "…", "");
  try {
    show($("outcome"), done(await action()), "good");
  } catch (error) {
    show($("outcome"), doing + " failed: " + failure(error), "bad");
  } finally {
    busy = false;
    updateActions();
  }
}

const firmware = () => $("firmware").value;
const described = (board) => "Board on " + board.port + " runs " + board.firmware + ".";

$("scan").addEventListener("click", () => {
  $("port").value = "auto_scan";
  act("Scanning", () => client.check(firmware()), described);
});
$("check").addEventListener("click", () => {
  const port = $("port").value.trim() || "auto_scan";
  act("Checking", () => client.check(firmware(), {port}), described);
});
$("run").addEventListener("click", () => {
  act("Running", () => client.run(firmware()),
      (board) => (board ? described(board) + " " : "") + "The program was started.");
});
$("output-form").addEventListener("submit", (event) => {
  event.preventDefault();
  if ($("send").disabled) return;
  send($("output").value);
});
// Send waits for a text; clearing the display is a button of its own.
function send(text) {
  client.output(text).then(
      () => addLine($("events"), text ? "sent: " + text : "display cleared", "sent"),
      (error) => show($("outcome"), "Sending failed: " + failure(error), "bad"));
}
$("clear").addEventListener("click", () => send(""));

async function chosenImage() {
  if (document.querySelector("input[name=image]:checked").value !== "file") return undefined;
  const file = $("hex-file").files[0];
  if (!file) throw new Error("choose a .hex file first");
  if (file.size > LARGEST_IMAGE) throw new Error(file.name + " is larger than the agent takes");
  return file.text();
}

$("hex-file").addEventListener("change", () => {
  document.querySelector("input[name=image][value=file]").checked = true;
});

$("flash").addEventListener("click", () => {
  const bar = $("flash-progress");
  bar.value = 0;
  show($("flash-phase"), "", "");
  act("Flashing", async () => {
    const hex = await chosenImage();
    return client.flash({
      firmware: firmware(),
      programmer: $("programmer").value,
      hex,
      onProgress: ({phase, percent}) => {
        bar.value = percent;
        show($("flash-phase"), phase + " " + percent + " %", "");
      },
    });
  }, () => "The board was flashed; the agent reopens its port.");
});

$("connect").addEventListener("click", () => {
  $("connect").disabled = true;
  show($("agent-status"), "connecting…", "warn");
  client.connect().catch(() => {});
});
