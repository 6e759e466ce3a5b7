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

const BOARD_WORDS = {
  connected: "port open, asking for its firmware",
  flashed: "ready: the firmware is the expected one",
  wrong_firmware: "the board does not run the expected firmware",
  reconnecting: "the port was lost; the agent tries to reopen it",
  disconnected: "no board",
};

const ACTIONS = ["scan", "check", "run", "flash", "send"];
// The actions wait for a connection of the user's asking.
let connected = false;
function enableActions(enabled) {
  connected = enabled;
  for (const id of ACTIONS) $(id).disabled = !enabled;
}
enableActions(false);

client.addEventListener("agent", (e) => {
  enableActions(true);
  $("take-board").hidden = true;
  const extensions = e.detail.features.length ? e.detail.features.join(", ") : "none";
  show($("agent-status"), "connected: version " + e.detail.version + ", extensions: " + extensions, "good");
});
client.addEventListener("retry", (e) => {
  show($("agent-status"), "not reachable; next try in " + (e.detail.delay / 1000).toFixed(1) + " s", "bad");
});
client.addEventListener("agentlost", () => {
  enableActions(false);
  show($("agent-status"), "the agent went away", "bad");
  show($("board-status"), "unknown", "");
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
client.addEventListener("board", (e) => {
  const {status, port, reason} = e.detail;
  let text = BOARD_WORDS[status] ?? status;
  if (port) text += " (" + port + ")";
  if (reason) text += ": " + reason;
  const kind = status === "flashed" ? "good" : status === "connected" ? "" : "bad";
  show($("board-status"), text, kind);
  addLine($("events"), "board: " + text, "board " + kind);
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
  const buttons = ACTIONS.map($);
  for (const button of buttons) button.disabled = true;
  show($("outcome"), doing + "…", "");
  try {
    show($("outcome"), done(await action()), "good");
  } catch (error) {
    const reason = error instanceof RequestError ? error.reason : String(error);
    show($("outcome"), doing + " failed: " + reason, "bad");
  } finally {
    for (const button of buttons) button.disabled = !connected;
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
  const text = $("output").value;
  client.output(text).then(
      () => addLine($("events"), "sent: " + text, "sent"),
      (error) => show($("outcome"), "Sending failed: " + (error.reason ?? error), "bad"));
});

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
