// A client for the quorvane board agent: one WebSocket to the agent, kept
// open while the page lives, and a promise for each request.
//
// An ES module without dependencies. Types are given as JSDoc, which editors
// and TypeScript (with checkJs) read.
//
//   import {QuorvaneClient} from "./quorvane.js";
//   const agent = new QuorvaneClient();
//   agent.addEventListener("key", (e) => console.log(e.detail.id, e.detail.pressed));
//   await agent.connect();
//   const board = await agent.check("tm1638");        // {port, firmware}
//   await agent.run("tm1638");
//   agent.output("HELLO");
//   await agent.flash({firmware: "tm1638", onProgress: (p) => console.log(p.percent)});
//
// A request that fails rejects with a RequestError whose `reason` is a
// sentence for the user.

/** The extensions the client asks every agent for. */
export const WANTED_FEATURES = Object.freeze(["flash_progress", "reasons", "handover"]);

/**
 * @typedef {object} Backoff
 * @property {number} first  delay in ms before the first retry
 * @property {number} most   longest delay in ms between retries
 * @property {number} factor each retry waits this much longer than the one before
 */

/** @type {Backoff} */
export const DEFAULT_BACKOFF = Object.freeze({first: 250, most: 5000, factor: 2});

/**
 * The delay before retry number `attempt` (0 for the first).
 * @param {Backoff} backoff
 * @param {number} attempt
 * @returns {number}
 */
export function retryDelay(backoff, attempt) {
  return Math.min(backoff.most, backoff.first * Math.pow(backoff.factor, attempt));
}

/**
 * Why a request failed.
 * - "disconnected": no board found, or it could not be opened or was lost;
 * - "wrong_firmware": the board does not run the expected firmware;
 * - "fail": a flash failed;
 * - "agent_lost": the connection to the agent ended before the answer;
 * - "handover": a newer frontend took over the board;
 * - "closed": the client was closed.
 * @typedef {"disconnected"|"wrong_firmware"|"fail"|"agent_lost"|"handover"|"closed"} FailureKind
 */

/** A request that did not succeed; `reason` says why, in words. */
export class RequestError extends Error {
  /**
   * @param {FailureKind} kind
   * @param {string} reason
   */
  constructor(kind, reason) {
    super(reason);
    this.name = "RequestError";
    /** @type {FailureKind} */
    this.kind = kind;
    /** @type {string} */
    this.reason = reason;
  }
}

const HANDED_OVER = "another frontend took over the board; reconnect() to take it back";

// Said when the agent gives no reason (one that lacks the "reasons" feature).
const PLAIN_REASONS = {
  disconnected: "no board was found, or its port could not be opened",
  wrong_firmware: "the board does not run the expected firmware",
  fail: "the flash failed",
};

/**
 * @typedef {object} BoardCheck
 * @property {string} port       the board's port
 * @property {string} firmware   the firmware it was verified to run
 * @property {string[]} candidates ports an automatic scan offered, best first (empty when a port was named)
 */

/**
 * @typedef {object} FlashProgress
 * @property {"writing"|"reading"} phase
 * @property {number} percent 0 to 100, for each phase
 */

/**
 * @typedef {object} FlashOptions
 * @property {string} firmware   the firmware name ("tm1638")
 * @property {string} [model]    the board model (default "uno")
 * @property {"v2"|"v1"} [programmer] the bootloader generation (default "v2")
 * @property {string} [hex]      Intel HEX text to write instead of the image delivered with the agent
 * @property {(progress: FlashProgress) => void} [onProgress]
 */

/**
 * @typedef {object} ClientOptions
 * @property {string} [url] the agent's WebSocket (default ws://localhost:8765/)
 * @property {Backoff} [backoff] how long to wait between attempts to reach the agent
 * @property {string[]} [features] extensions to ask for (default WANTED_FEATURES)
 * @property {number} [featuresTimeout] ms to wait for an answer to "features" before taking the agent for one without extensions (default 2000)
 * @property {number} [greetingTimeout] ms to wait for the agent's greeting once connected before trying again (default 10000)
 * @property {typeof WebSocket} [WebSocket] for tests
 * @property {(f: () => void, ms: number) => any} [setTimeout] for tests
 * @property {(id: any) => void} [clearTimeout] for tests
 */

/**
 * Events (each a CustomEvent with `detail`):
 * - "agent": {version, features}: the agent greeted; `features` are the extensions it has;
 * - "agentlost": {}: the connection to the agent ended; the client tries again;
 * - "retry": {attempt, delay}: the agent is absent; the next attempt in `delay` ms;
 * - "board": {status, port?, reason?}: every "arduino_status" ("connected",
 *   "flashed", "wrong_firmware", "reconnecting", "disconnected");
 * - "scan": {ports}: the ports an automatic scan offered, best first;
 * - "key": {id, pressed}: a key event of the board;
 * - "state": {text}: a state line of the board;
 * - "progress": {phase, percent}: a flash's progress;
 * - "handover": {content}: a newer frontend took over; this one gets
 *   nothing more until it connects again (reconnect());
 * - "message": {message}: every message from the agent, parsed, first of all.
 */
export class QuorvaneClient extends EventTarget {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    super();
    this.url = options.url ?? "ws://localhost:8765/";
    this.backoff = options.backoff ?? DEFAULT_BACKOFF;
    this.wantedFeatures = options.features ?? [...WANTED_FEATURES];
    this.featuresTimeout = options.featuresTimeout ?? 2000;
    this.greetingTimeout = options.greetingTimeout ?? 10000;
    this.WebSocket_ = options.WebSocket ?? globalThis.WebSocket;
    this.setTimeout_ = options.setTimeout ?? ((f, ms) => globalThis.setTimeout(f, ms));
    this.clearTimeout_ = options.clearTimeout ?? ((id) => globalThis.clearTimeout(id));

    /** @type {WebSocket|null} */
    this.socket_ = null;
    this.attempt_ = 0;
    this.retryTimer_ = null;
    this.featuresTimer_ = null;
    this.greetingTimer_ = null;
    this.closed_ = true;
    /** The agent's version once greeted, else null. */
    this.version = null;
    /** Extensions the agent has; null until known. */
    this.features = null;
    // The agent answered "features": an agent without extensions does not.
    this.answersFeatures_ = false;
    /** False once a newer frontend took over. */
    this.current = false;
    // A newer frontend took over this connection's board.
    this.handedOver_ = false;
    // Requests wait their turn: the agent answers one at a time, and an
    // answer can only be told apart while it is the only one awaited.
    this.queue_ = [];
    this.active_ = null;
    this.ready_ = null;
  }

  /**
   * Starts reaching the agent, retrying with back-off while it is absent.
   * Resolves once the agent has greeted and said which extensions it has.
   * @returns {Promise<{version: string, features: string[]}>}
   */
  connect() {
    if (this.closed_) {
      this.closed_ = false;
      this.open_();
    }
    return this.whenReady_();
  }

  /** Connects anew, for instance after a handover, to become the current frontend again. */
  reconnect() {
    this.closed_ = false;
    this.dropSocket_();
    this.fail_("agent_lost", "the connection to the agent was renewed");
    this.attempt_ = 0;
    this.open_();
    return this.whenReady_();
  }

  /** Ends the connection and stops retrying; pending requests fail. */
  close() {
    this.closed_ = true;
    this.dropSocket_();
    this.fail_("closed", "the client was closed");
    if (this.ready_) {
      this.ready_.reject(new RequestError("closed", "the client was closed"));
      this.ready_ = null;
    }
  }

  /**
   * Finds the board and verifies its firmware.
   * @param {string} firmware the expected firmware ("tm1638")
   * @param {{port?: string}} [options] a port name; absent or "auto_scan" lets the agent scan
   * @returns {Promise<BoardCheck>}
   */
  check(firmware, options = {}) {
    const message = {type: "check", content: {firmware}};
    if (options.port !== undefined) message.serial_port = options.port;
    return this.request_((request) => {
      request.send(message);
      return checkVerdict(firmware);
    });
  }

  /**
   * Starts the board's program. The agent checks the board first unless it
   * was verified for this firmware; resolves once the program was started,
   * with the check's result when there was one (null when there was none).
   * An agent that does not answer "features" gives no sign of the end of a
   * run: then this resolves as soon as the request is sent.
   * @param {string} firmware
   * @returns {Promise<BoardCheck|null>}
   */
  run(firmware) {
    return this.request_((request) => {
      request.send({type: "run", content: {firmware}});
      // The agent says nothing when it only starts the program; an answer
      // to "features", asked right behind, marks the end of the run.
      if (this.answersFeatures_) {
        request.send({type: "features", content: this.features});
        return runVerdict(firmware);
      }
      return null;
    });
  }

  /**
   * Text for the board's display. Nothing is answered.
   * @param {string} text
   * @returns {Promise<void>} resolves once sent
   */
  output(text) {
    if (typeof text !== "string") return Promise.reject(new TypeError("output takes text"));
    return this.request_((request) => {
      request.send({type: "output", content: text});
      return null;
    });
  }

  /**
   * Writes firmware into the board: the image delivered with the agent, or
   * `hex` when given.
   * @param {FlashOptions} options
   * @returns {Promise<void>}
   */
  flash(options) {
    const message = {type: "flash", content: {model: options.model ?? "uno", firmware: options.firmware}};
    if (options.programmer !== undefined) message.programmer = options.programmer;
    if (options.hex !== undefined) {
      message.execution_mode = "accelerate";
      message.hex = options.hex;
    }
    return this.request_((request) => {
      request.send(message);
      return flashVerdict(options.onProgress);
    });
  }

  // The connection.

  open_() {
    let socket;
    try {
      socket = new this.WebSocket_(this.url);
    } catch (error) {
      // A URL the browser refuses outright will not get better by waiting.
      this.close();
      throw error;
    }
    this.socket_ = socket;
    let greeted = false;
    // Whatever answers on the port may be no agent, or a hostile one: a
    // greeting that never comes, or any message the client cannot take,
    // ends this connection the way a lost one ends, and the client tries
    // again; connect() never waits for nothing.
    const abandon = () => {
      if (this.socket_ !== socket) return;
      socket.onmessage = null;
      socket.onclose = null;
      try {
        socket.close();
      } catch {
        // Closing a socket that cannot close changes nothing here.
      }
      this.socket_ = null;
      this.lost_(greeted);
    };
    this.clearGreetingTimer_();
    this.greetingTimer_ = this.setTimeout_(() => {
      this.greetingTimer_ = null;
      if (!greeted) abandon();
    }, this.greetingTimeout);
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message === null || typeof message !== "object" || Array.isArray(message)) return;
      try {
        if (!greeted) {
          // Nothing counts before the greeting, and a greeting must be one.
          if (message.type !== "agent_status") return;
          if (typeof message.version !== "string") return abandon();
          greeted = true;
          this.clearGreetingTimer_();
          this.greeted_(message);
        }
        this.receive_(message);
      } catch {
        abandon();
      }
    };
    socket.onclose = () => {
      if (this.socket_ !== socket) return;
      this.socket_ = null;
      this.lost_(greeted);
    };
  }

  clearGreetingTimer_() {
    if (this.greetingTimer_ !== null) this.clearTimeout_(this.greetingTimer_);
    this.greetingTimer_ = null;
  }

  greeted_(message) {
    this.attempt_ = 0;
    this.version = message.version;
    this.current = true;
    this.handedOver_ = false;
    this.features = null;
    this.answersFeatures_ = false;
    this.sendNow_({type: "features", content: this.wantedFeatures});
    // An agent without extensions ignores the question.
    this.featuresTimer_ = this.setTimeout_(() => this.featuresKnown_([]), this.featuresTimeout);
  }

  featuresKnown_(features) {
    if (this.featuresTimer_ !== null) this.clearTimeout_(this.featuresTimer_);
    this.featuresTimer_ = null;
    if (this.features !== null) return;
    this.features = features;
    this.emit_("agent", {version: this.version, features});
    if (this.ready_) {
      this.ready_.resolve({version: this.version, features});
      this.ready_ = null;
    }
    this.next_();
  }

  lost_(wasGreeted) {
    this.clearGreetingTimer_();
    if (this.featuresTimer_ !== null) this.clearTimeout_(this.featuresTimer_);
    this.featuresTimer_ = null;
    this.version = null;
    this.features = null;
    this.current = false;
    this.fail_("agent_lost", "the connection to the agent ended");
    if (wasGreeted) this.emit_("agentlost", {});
    if (this.closed_) return;
    const delay = retryDelay(this.backoff, this.attempt_);
    this.emit_("retry", {attempt: this.attempt_, delay});
    this.attempt_ += 1;
    this.retryTimer_ = this.setTimeout_(() => {
      this.retryTimer_ = null;
      if (!this.closed_) this.open_();
    }, delay);
  }

  dropSocket_() {
    this.clearGreetingTimer_();
    if (this.retryTimer_ !== null) this.clearTimeout_(this.retryTimer_);
    this.retryTimer_ = null;
    if (this.featuresTimer_ !== null) this.clearTimeout_(this.featuresTimer_);
    this.featuresTimer_ = null;
    const socket = this.socket_;
    this.socket_ = null;
    this.version = null;
    this.features = null;
    this.current = false;
    if (socket) {
      socket.onmessage = null;
      socket.onclose = null;
      socket.close();
    }
  }

  whenReady_() {
    if (this.features !== null) return Promise.resolve({version: this.version, features: this.features});
    if (!this.ready_) {
      let resolve, reject;
      const promise = new Promise((yes, no) => ((resolve = yes), (reject = no)));
      this.ready_ = {promise, resolve, reject};
    }
    return this.ready_.promise;
  }

  sendNow_(message) {
    this.socket_.send(JSON.stringify(message));
  }

  emit_(type, detail) {
    this.dispatchEvent(new CustomEvent(type, {detail}));
  }

  // Messages from the agent: events first, then the request awaiting its
  // answer. Fields of the wrong type are left out, and a message that says
  // nothing usable is ignored; nothing of a message is trusted to be what
  // the protocol says it is.
  receive_(message) {
    this.emit_("message", {message});
    const content = message.content;
    switch (message.type) {
      case "features":
        if (this.features === null) {
          // An answer that is no list is no answer: the wait decides.
          if (!Array.isArray(content)) return;
          this.answersFeatures_ = true;
          this.featuresKnown_(strings(content));
          return;
        }
        break;
      case "arduino_status": {
        if (typeof content !== "string") return;
        const detail = {status: content};
        if (typeof message.serial_port === "string") detail.port = message.serial_port;
        if (typeof message.reason === "string") detail.reason = message.reason;
        this.emit_("board", detail);
        break;
      }
      case "serial_scan":
        this.emit_("scan", {ports: Array.isArray(content) ? strings(content) : []});
        break;
      case "input":
        if (isObject(content) && (typeof content.id === "number" || typeof content.id === "string")) {
          this.emit_("key", {id: content.id, pressed: content.value === 1});
        }
        break;
      case "state":
        if (typeof content === "string") this.emit_("state", {text: content});
        break;
      case "flash_progress":
        if (isProgress(content)) {
          this.emit_("progress", {phase: content.phase, percent: content.percent});
        }
        break;
      case "handover":
        this.current = false;
        this.handedOver_ = true;
        this.emit_("handover", {content: typeof content === "string" ? content : ""});
        this.fail_("handover", HANDED_OVER);
        return;
    }
    if (this.active_) {
      const outcome = this.active_.verdict.take(message);
      if (outcome) this.settle_(outcome);
    }
  }

  // Requests, one at a time.

  /**
   * @param {(request: {send: (m: object) => void}) => Verdict|null} start
   *   sends the request; returns what settles it, or null when sending does
   */
  request_(start) {
    return new Promise((resolve, reject) => {
      if (this.closed_) {
        reject(new RequestError("closed", "the client is not connected; call connect() first"));
        return;
      }
      // Its answers would go to the newer frontend.
      if (this.handedOver_) {
        reject(new RequestError("handover", HANDED_OVER));
        return;
      }
      this.queue_.push({start, resolve, reject});
      this.next_();
    });
  }

  next_() {
    while (!this.active_ && this.queue_.length > 0 && this.socket_ && this.features !== null) {
      const entry = this.queue_.shift();
      let verdict;
      try {
        verdict = entry.start({send: (m) => this.sendNow_(m)});
      } catch (error) {
        entry.reject(error);
        continue;
      }
      if (verdict === null) {
        entry.resolve(undefined);
        continue;
      }
      this.active_ = {verdict, resolve: entry.resolve, reject: entry.reject};
    }
  }

  settle_(outcome) {
    const active = this.active_;
    this.active_ = null;
    if (outcome.error) active.reject(outcome.error);
    else active.resolve(outcome.value);
    this.next_();
  }

  // Fails the request under way and those waiting.
  fail_(kind, reason) {
    const waiting = this.active_ ? [this.active_, ...this.queue_] : [...this.queue_];
    this.active_ = null;
    this.queue_ = [];
    for (const entry of waiting) entry.reject(new RequestError(kind, reason));
  }
}

/**
 * What settles a request: take() sees each message from the agent and
 * returns {value} or {error} once the request's outcome is known.
 * @typedef {{take: (message: any) => ({value?: any, error?: RequestError}|null)}} Verdict
 */

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const strings = (list) => list.filter((item) => typeof item === "string");
const isProgress = (content) =>
  isObject(content) && typeof content.phase === "string" && typeof content.percent === "number";

function refusal(message) {
  const kind = message.type === "flash" ? "fail" : message.content;
  const known = typeof kind === "string" && Object.prototype.hasOwnProperty.call(PLAIN_REASONS, kind);
  const reason = typeof message.reason === "string" ? message.reason : known ? PLAIN_REASONS[kind] : PLAIN_REASONS.fail;
  return {error: new RequestError(known ? kind : "fail", reason)};
}

// A check: "connected" with the port, then "flashed", "wrong_firmware" or
// (board lost meanwhile) "disconnected"; or "disconnected" alone when no
// port could be opened.
function checkVerdict(firmware) {
  let port = null;
  let candidates = [];
  return {
    take(message) {
      if (message.type === "serial_scan" && Array.isArray(message.content)) {
        candidates = strings(message.content);
        return null;
      }
      if (message.type !== "arduino_status") return null;
      if (message.content === "connected" && typeof message.serial_port === "string") {
        port = message.serial_port;
        return null;
      }
      if (message.content === "disconnected") return refusal(message);
      if (port === null) return null;  // the board's reader, before the check began
      if (message.content === "flashed") return {value: {port, firmware, candidates}};
      if (message.content === "wrong_firmware") return refusal(message);
      return null;
    },
  };
}

// A run: the messages of a check when there was one, then the answer to
// the "features" sent behind it.
function runVerdict(firmware) {
  const check = checkVerdict(firmware);
  let outcome = null;
  return {
    take(message) {
      if (message.type === "features") return outcome ?? {value: null};
      if (outcome === null) outcome = check.take(message);
      return null;
    },
  };
}

// A flash: "flash" "success" or "fail"; "disconnected" when no port was found.
function flashVerdict(onProgress) {
  return {
    take(message) {
      if (message.type === "flash_progress" && onProgress && isProgress(message.content)) {
        onProgress({phase: message.content.phase, percent: message.content.percent});
        return null;
      }
      if (message.type === "flash") {
        return message.content === "success" ? {value: undefined} : refusal(message);
      }
      if (message.type === "arduino_status" && message.content === "disconnected") {
        return refusal(message);
      }
      return null;
    },
  };
}
