// A client for the quorvane board agent: one WebSocket to the agent, kept
// open while the page lives, a promise for each request that always
// settles, and a model of the board's state.
//
// An ES module without dependencies. Types come from quorvane.d.ts beside it;
// the JSDoc here keeps the file itself clean under TypeScript's --checkJs.
//
// A request that fails rejects with a RequestError: `kind` is the thing to
// match on, `reason` a sentence for the user.

/** The extensions the client asks every agent for. */
export const WANTED_FEATURES = Object.freeze(["flash_progress", "reasons", "handover"]);

/** The agent's major version this client speaks to. */
export const AGENT_MAJOR = 0;

/**
 * @typedef {object} Backoff
 * @property {number} first  delay in ms before the first retry
 * @property {number} most   longest delay in ms between retries
 * @property {number} factor each retry waits this much longer than the one before
 * @property {number} [jitter] share of each delay taken off at random, 0 to 1
 */

/** @type {Readonly<Required<Backoff>>} */
export const DEFAULT_BACKOFF = Object.freeze({first: 250, most: 5000, factor: 2, jitter: 0.5});

/** How long a request may take once sent, in ms, unless its `timeout` says otherwise. */
export const DEFAULT_TIMEOUTS = Object.freeze({
  check: 10000,
  run: 15000,
  output: 5000,
  // The agent ends avrdude after two minutes at most.
  flash: 130000,
});

/** The agent's largest message of each type, in bytes of UTF-8. */
export const LIMITS = Object.freeze({flash: 256 * 1024, output: 16 * 1024, other: 8 * 1024});

// How long a refused or incompatible client waits before it asks again.
const SLOW_RETRY = 30000;

/**
 * The delay before retry number `attempt` (0 for the first): growing by
 * `factor` up to `most`, less a random share of at most `jitter` of it, so
 * that many pages do not all come back at the same moment.
 * @param {Backoff} backoff
 * @param {number} attempt
 * @param {() => number} [random] a number in [0, 1)
 * @returns {number}
 */
export function retryDelay(backoff, attempt, random = Math.random) {
  const full = Math.min(backoff.most, backoff.first * Math.pow(backoff.factor, attempt));
  const jitter = Math.min(1, Math.max(0, backoff.jitter ?? 0));
  return Math.round(full * (1 - jitter * random()));
}

const encoder = new TextEncoder();

/** @param {object} message @returns {number} its size on the wire */
const wireSize = (message) => encoder.encode(JSON.stringify(message)).length;

/**
 * Splits text for the board into `output` contents whose messages each fit
 * in `limit` bytes. Text that fits is left alone. Otherwise it is cut at its
 * line breaks (LF, CR or CR LF) and the lines are joined again with LF into
 * as few contents as fit; a line too long for one message is cut between
 * characters (never inside one) into pieces, each then a line of its own.
 * @param {string} text
 * @param {number} [limit]
 * @returns {string[]}
 */
export function splitOutput(text, limit = LIMITS.output) {
  const size = (/** @type {string} */ content) => wireSize({type: "output", content});
  if (size(text) <= limit) return [text];
  const room = limit - size("");
  /** @param {string} piece */
  const cost = (piece) => size(piece) - size("");
  /** @type {string[]} */
  const pieces = [];
  for (const line of text.split(/\r\n|\r|\n/)) {
    if (cost(line) <= room) {
      pieces.push(line);
      continue;
    }
    let piece = "";
    let used = 0;
    for (const character of line) {
      const more = cost(character);
      if (used + more > room && piece !== "") {
        pieces.push(piece);
        piece = "";
        used = 0;
      }
      piece += character;
      used += more;
    }
    pieces.push(piece);
  }
  /** @type {string[]} */
  const contents = [];
  for (const piece of pieces) {
    const last = contents.length - 1;
    if (last >= 0 && size(contents[last] + "\n" + piece) <= limit) contents[last] += "\n" + piece;
    else contents.push(piece);
  }
  return contents;
}

/**
 * Why a request failed, or why the connection ended.
 * @typedef {"refused"|"agent_lost"|"too_big"|"protocol"|"disconnected"|"wrong_firmware"|"bad_image"|"flash_failed"|"timeout"|"handover"|"closed"|"aborted"|"incompatible"} FailureKind
 */

/** A request that did not succeed; `reason` says why, in words. */
export class RequestError extends Error {
  /**
   * @param {FailureKind} kind
   * @param {string} reason
   * @param {{code?: number, closeReason?: string}} [close] the close that caused it
   */
  constructor(kind, reason, close = {}) {
    super(reason);
    this.name = "RequestError";
    /** @type {FailureKind} */
    this.kind = kind;
    /** @type {string} */
    this.reason = reason;
    /** @type {number|undefined} the WebSocket close code, when a close caused it */
    this.code = close.code;
    /** @type {string|undefined} the close frame's reason, when a close caused it */
    this.closeReason = close.closeReason;
  }
}

const HANDED_OVER = "another frontend took over the board; reconnect() to take it back";

// Said when the agent gives no reason (one that lacks the "reasons" feature).
/** @type {Record<string, string>} */
const PLAIN_REASONS = {
  disconnected: "no board was found, or its port could not be opened",
  wrong_firmware: "the board does not run the expected firmware",
  bad_image: "the image was refused; the board runs on",
  flash_failed: "the flash failed; the board's port is closed",
  refused: "the agent refuses this page",
  agent_lost: "the connection to the agent ended",
  too_big: "the agent closed the connection: a message was too big for it",
  protocol: "the agent closed the connection: it could not take a message",
};

/**
 * What a close code means: 4000-4099 the agent refuses the page, 1008 and
 * 1009 it could not take a message, anything else it went away.
 * @param {number} code
 * @returns {"refused"|"protocol"|"too_big"|"agent_lost"}
 */
export function closeKind(code) {
  if (code >= 4000 && code <= 4099) return "refused";
  if (code === 1008) return "protocol";
  if (code === 1009) return "too_big";
  return "agent_lost";
}

/**
 * @typedef {object} BoardCheck
 * @property {string} port       the board's port
 * @property {string} firmware   the firmware it was verified to run
 * @property {string[]} candidates ports an automatic scan offered, best first (empty when a port was named)
 */

/**
 * @typedef {"no_board"|"checking"|"ready"|"unverified"|"reconnecting"|"flashing"|"just_flashed"} BoardStateName
 * @typedef {Readonly<{state: BoardStateName, port: string|null, firmware: string|null, verified: boolean}>} BoardState
 */

/**
 * @typedef {object} FlashProgress
 * @property {"writing"|"reading"} phase
 * @property {number} percent 0 to 100, for each phase
 */

/**
 * @typedef {object} RequestOptions
 * @property {number} [timeout] ms from sending to the answer (and the longest wait for the agent before it)
 * @property {AbortSignal} [signal] gives the request up
 */

/**
 * @typedef {RequestOptions & {port?: string}} BoardOptions
 */

/**
 * @typedef {object} FlashOptions
 * @property {string} firmware   the firmware name ("tm1638")
 * @property {string} [model]    the board model (default "uno")
 * @property {"v2"|"v1"} [programmer] the bootloader generation (default "v2")
 * @property {string} [hex]      Intel HEX text to write instead of the image delivered with the agent
 * @property {(progress: FlashProgress) => void} [onProgress]
 * @property {number} [timeout]
 * @property {AbortSignal} [signal]
 */

/**
 * @typedef {object} ClientOptions
 * @property {string} [url] the agent's WebSocket (default ws://localhost:8765/)
 * @property {Backoff} [backoff] how long to wait between attempts to reach the agent
 * @property {number} [slowRetry] ms between attempts while refused or incompatible (default 30000)
 * @property {string[]} [features] extensions to ask for (default WANTED_FEATURES)
 * @property {number} [featuresTimeout] ms to wait for an answer to "features" before taking the agent for one without extensions (default 2000)
 * @property {number} [greetingTimeout] ms to wait for the agent's greeting once connected before trying again (default 10000)
 * @property {Partial<Record<"check"|"run"|"output"|"flash", number>>} [timeouts] defaults for each request's `timeout`
 * @property {typeof WebSocket} [WebSocket] for tests
 * @property {(f: () => void, ms: number) => any} [setTimeout] for tests
 * @property {(id: any) => void} [clearTimeout] for tests
 * @property {() => number} [random] for tests: the jitter's source
 */

/**
 * What settles a request: take() sees each message from the agent and
 * returns {value} or {error} once the outcome is known, or {confirm} when
 * the outcome holds only if the agent is still there to answer a question
 * asked behind it.
 * @typedef {{value?: any, error?: RequestError, confirm?: Outcome}} Outcome
 * @typedef {{take: (message: any) => Outcome|null}} Verdict
 * @typedef {{send: (message: object) => void, confirms: boolean, probe: () => void}} Sender
 */

/**
 * @typedef {object} Entry a request, waiting or under way
 * @property {object[]} messages
 * @property {(sender: Sender) => Verdict|null} start
 * @property {number} timeout
 * @property {AbortSignal|undefined} signal
 * @property {(value: any) => void} resolve
 * @property {(error: any) => void} reject
 * @property {any} timer
 * @property {() => void} onAbort
 * @property {Verdict|null} verdict
 * @property {Outcome|null} pending an outcome awaiting the agent's confirmation
 */

const NO_BOARD = Object.freeze({state: "no_board", port: null, firmware: null, verified: false});

/**
 * Events (each a CustomEvent with `detail`; quorvane.d.ts types them):
 * agent, agentlost, retry, refused, incompatible, board, boardchange,
 * restarted, scan, key, state, progress, handover, message.
 */
export class QuorvaneClient extends EventTarget {
  #url;
  #backoff;
  #slowRetry;
  #wantedFeatures;
  #featuresTimeout;
  #greetingTimeout;
  #timeouts;
  #WebSocket;
  #setTimeout;
  #clearTimeout;
  #random;

  /** @type {WebSocket|null} */
  #socket = null;
  #attempt = 0;
  /** @type {any} */
  #retryTimer = null;
  /** @type {any} */
  #featuresTimer = null;
  /** @type {any} */
  #greetingTimer = null;
  #closed = true;
  /** @type {string|null} */
  #version = null;
  /** @type {string[]|null} */
  #features = null;
  // The agent answered "features": an agent without extensions does not.
  #answersFeatures = false;
  #current = false;
  #handedOver = false;
  // Set while the agent refuses this page, or speaks another major version:
  // requests fail at once rather than wait for a greeting that will not come.
  /** @type {RequestError|null} */
  #barred = null;
  // Requests wait their turn: the agent answers one at a time, and an
  // answer can only be told apart while it is the only one awaited.
  /** @type {Entry[]} */
  #queue = [];
  /** @type {Entry|null} */
  #active = null;
  // After a request was given up, the agent may still be at it: nothing
  // more is sent until it answered a question asked behind it.
  #draining = false;
  /** @type {{promise: Promise<any>, resolve: (v: any) => void, reject: (e: any) => void}|null} */
  #ready = null;
  /** @type {AbortController|null} */
  #wakeups = null;

  /** @type {BoardState} */
  #board = NO_BOARD;
  // What the model expects next: the firmware a check verifies, the state
  // before a flash (a refused image leaves it as it was), the firmware
  // being written, and the cause of a restart whose verdict is awaited.
  /** @type {string|null} */
  #checking = null;
  #checkOpened = false;
  /** @type {BoardState|null} */
  #beforeFlash = null;
  /** @type {string|null} */
  #flashing = null;
  /** @type {"reopened"|"flashed"|null} */
  #restartCause = null;
  /** @type {string|null} */
  #restartFirmware = null;

  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    super();
    this.#url = options.url ?? "ws://localhost:8765/";
    this.#backoff = options.backoff ?? DEFAULT_BACKOFF;
    this.#slowRetry = options.slowRetry ?? SLOW_RETRY;
    this.#wantedFeatures = options.features ?? [...WANTED_FEATURES];
    this.#featuresTimeout = options.featuresTimeout ?? 2000;
    this.#greetingTimeout = options.greetingTimeout ?? 10000;
    this.#timeouts = {...DEFAULT_TIMEOUTS, ...options.timeouts};
    this.#WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.#setTimeout = options.setTimeout ?? ((f, ms) => globalThis.setTimeout(f, ms));
    this.#clearTimeout = options.clearTimeout ?? ((id) => globalThis.clearTimeout(id));
    this.#random = options.random ?? Math.random;
  }

  /** The agent's WebSocket URL. */
  get url() {
    return this.#url;
  }
  /** The agent's version once greeted, else null. */
  get version() {
    return this.#version;
  }
  /** Extensions the agent has; null until known. */
  get features() {
    return this.#features;
  }
  /** True while this is the agent's current frontend. */
  get current() {
    return this.#current;
  }
  /** The board as the agent's messages describe it. */
  get board() {
    return this.#board;
  }

  /**
   * Starts reaching the agent, retrying with back-off while it is absent.
   * Resolves once the agent has greeted and said which extensions it has;
   * rejects when it refuses this page or speaks another major version (the
   * client goes on asking, slowly).
   * @returns {Promise<{version: string, features: string[]}>}
   */
  connect() {
    if (this.#closed) {
      this.#closed = false;
      this.#barred = null;
      this.#listenForWakeups();
      this.#open();
    }
    return this.#whenReady();
  }

  /** Connects anew, for instance after a handover, to become the current frontend again. */
  reconnect() {
    this.#closed = false;
    this.#barred = null;
    this.#listenForWakeups();
    this.#dropSocket();
    this.#failAll(new RequestError("agent_lost", "the connection to the agent was renewed"));
    this.#attempt = 0;
    this.#open();
    return this.#whenReady();
  }

  /** Ends the connection and stops retrying; pending requests fail. */
  close() {
    this.#closed = true;
    this.#wakeups?.abort();
    this.#wakeups = null;
    this.#dropSocket();
    const closed = new RequestError("closed", "the client was closed");
    this.#failAll(closed);
    this.#ready?.reject(closed);
    this.#ready = null;
  }

  /**
   * Finds the board and verifies its firmware.
   * @param {string} firmware the expected firmware ("tm1638")
   * @param {BoardOptions} [options] a port name; absent or "auto_scan" lets the agent scan
   * @returns {Promise<BoardCheck>}
   */
  check(firmware, options = {}) {
    /** @type {Record<string, any>} */
    const message = {type: "check", content: {firmware}};
    if (options.port !== undefined) message.serial_port = options.port;
    return this.#request([message], "check", options, (sender) => {
      this.#startCheck(firmware, options.port);
      sender.send(message);
      return checkVerdict(firmware, sender);
    });
  }

  /**
   * Starts the board's program. The agent checks the board first unless it
   * was verified for this firmware; resolves once the program was started,
   * with the check's result when there was one (null when there was none).
   * With `port`, or a port known from before, a board that is not open is
   * checked on that port rather than found by a scan. An agent that does
   * not answer "features" gives no sign of the end of a run: then this
   * resolves as soon as the request is sent.
   * @param {string} firmware
   * @param {BoardOptions} [options]
   * @returns {Promise<BoardCheck|null>}
   */
  run(firmware, options = {}) {
    const run = {type: "run", content: {firmware}};
    const check = {type: "check", content: {firmware}, serial_port: options.port ?? ""};
    return this.#request([run, check], "run", options, (sender) => {
      const board = this.#board;
      const port = options.port ?? board.port;
      const closed = board.state === "no_board" || board.state === "reconnecting";
      if (closed && port !== null && port !== "auto_scan") {
        // The agent would scan; the port known is the better guess. The
        // run follows only a check that found the board.
        this.#startCheck(firmware, port);
        sender.send({...check, serial_port: port});
        return runVerdict(firmware, sender, run, true);
      }
      if (!(board.state === "ready" && board.firmware === firmware)) this.#startCheck(firmware, options.port);
      if (!sender.confirms) {
        sender.send(run);
        return null;
      }
      const verdict = runVerdict(firmware, sender, run, false);
      return {
        take: (message) => {
          const outcome = verdict.take(message);
          // The agent did not check after all: the board is as it was.
          if (outcome && this.#board.state === "checking" && !this.#checkOpened) this.#setBoard(board);
          return outcome;
        },
      };
    });
  }

  /**
   * Text for the board's display. Nothing is answered. Text too long for
   * one message is sent as several (see splitOutput).
   * @param {string} text
   * @param {RequestOptions} [options]
   * @returns {Promise<void>} resolves once sent
   */
  output(text, options = {}) {
    if (typeof text !== "string") return Promise.reject(new TypeError("output takes text"));
    const messages = splitOutput(text).map((content) => ({type: "output", content}));
    return this.#request(messages, "output", options, (sender) => {
      for (const message of messages) sender.send(message);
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
    /** @type {Record<string, any>} */
    const message = {type: "flash", content: {model: options.model ?? "uno", firmware: options.firmware}};
    if (options.programmer !== undefined) message.programmer = options.programmer;
    if (options.hex !== undefined) {
      message.execution_mode = "accelerate";
      message.hex = options.hex;
    }
    return this.#request([message], "flash", options, (sender) => {
      this.#beforeFlash = this.#board;
      this.#flashing = options.firmware;
      this.#setBoard({state: "flashing", verified: false});
      sender.send(message);
      return flashVerdict(options.onProgress);
    });
  }

  // The connection.

  #open() {
    /** @type {WebSocket} */
    let socket;
    try {
      socket = new this.#WebSocket(this.#url);
    } catch (error) {
      // A URL the browser refuses outright will not get better by waiting.
      this.close();
      throw error;
    }
    this.#socket = socket;
    let greeted = false;
    // Whatever answers on the port may be no agent, or a hostile one: a
    // greeting that never comes, or any message the client cannot take,
    // ends this connection the way a lost one ends, and the client tries
    // again; connect() never waits for nothing.
    const abandon = () => {
      if (this.#socket !== socket) return;
      socket.onmessage = null;
      socket.onclose = null;
      try {
        socket.close();
      } catch {
        // Closing a socket that cannot close changes nothing here.
      }
      this.#socket = null;
      this.#lost(greeted, 1006, "");
    };
    this.#clearGreetingTimer();
    this.#greetingTimer = this.#setTimeout(() => {
      this.#greetingTimer = null;
      if (!greeted) abandon();
    }, this.#greetingTimeout);
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!isObject(message)) return;
      try {
        if (!greeted) {
          // Nothing counts before the greeting, and a greeting must be one.
          if (message.type !== "agent_status") return;
          if (typeof message.version !== "string") return abandon();
          greeted = true;
          this.#clearGreetingTimer();
          if (!this.#greeted(message.version)) return;
        }
        this.#receive(message);
      } catch {
        abandon();
      }
    };
    socket.onclose = (event) => {
      if (this.#socket !== socket) return;
      this.#socket = null;
      const code = typeof event?.code === "number" ? event.code : 1006;
      this.#lost(greeted, code, typeof event?.reason === "string" ? event.reason : "");
    };
  }

  #clearGreetingTimer() {
    if (this.#greetingTimer !== null) this.#clearTimeout(this.#greetingTimer);
    this.#greetingTimer = null;
  }

  /** @param {string} version @returns {boolean} whether the client goes on with this agent */
  #greeted(version) {
    this.#attempt = 0;
    this.#barred = null;
    this.#version = version;
    this.#current = true;
    this.#handedOver = false;
    this.#features = null;
    this.#answersFeatures = false;
    // A new frontend makes the agent forget the firmware; the port is
    // remembered, the rest is learnt again.
    this.#resetBoardModel();
    if (!/^\d+(\.|$)/.test(version) || Number.parseInt(version, 10) !== AGENT_MAJOR) {
      this.#incompatible(version);
      return false;
    }
    this.#sendNow({type: "features", content: this.#wantedFeatures});
    // An agent without extensions ignores the question.
    this.#featuresTimer = this.#setTimeout(() => this.#featuresKnown([]), this.#featuresTimeout);
    return true;
  }

  /** @param {string} version */
  #incompatible(version) {
    const socket = this.#socket;
    this.#dropSocket();
    const error = new RequestError(
        "incompatible", `the agent's version ${version} is not one this client speaks to (${AGENT_MAJOR}.x)`);
    this.#bar(error);
    this.#emit("incompatible", {version, supported: AGENT_MAJOR + ".x"});
    if (socket) this.#retryIn(this.#slowRetry);
  }

  /** @param {string[]} features */
  #featuresKnown(features) {
    if (this.#featuresTimer !== null) this.#clearTimeout(this.#featuresTimer);
    this.#featuresTimer = null;
    if (this.#features !== null) return;
    this.#features = features;
    this.#emit("agent", {version: this.#version, features});
    this.#ready?.resolve({version: this.#version, features});
    this.#ready = null;
    this.#next();
  }

  /**
   * @param {boolean} wasGreeted
   * @param {number} code
   * @param {string} closeReason
   */
  #lost(wasGreeted, code, closeReason) {
    this.#clearGreetingTimer();
    if (this.#featuresTimer !== null) this.#clearTimeout(this.#featuresTimer);
    this.#featuresTimer = null;
    this.#version = null;
    this.#features = null;
    this.#current = false;
    const kind = closeKind(code);
    const error = new RequestError(kind, PLAIN_REASONS[kind], {code, closeReason});
    // Requests made while no agent had greeted were never sent: they wait
    // on, each up to its time-out.
    if (wasGreeted) this.#failAll(error);
    if (wasGreeted) this.#resetBoardModel();
    if (kind === "refused") {
      // No agent answers here that would serve this page: say so, once for
      // each refusal, and ask again only now and then.
      this.#bar(error);
      this.#emit("refused", {code, reason: closeReason});
      if (!this.#closed) this.#retryIn(this.#slowRetry);
      return;
    }
    this.#barred = null;
    if (wasGreeted) this.#emit("agentlost", {kind, code, reason: closeReason});
    if (this.#closed) return;
    const delay = retryDelay(this.#backoff, this.#attempt, this.#random);
    this.#emit("retry", {attempt: this.#attempt, delay});
    this.#attempt += 1;
    this.#retryIn(delay);
  }

  // Fails what waits and what comes until the agent greets again.
  /** @param {RequestError} error */
  #bar(error) {
    this.#barred = error;
    this.#failAll(error);
    this.#ready?.reject(error);
    this.#ready = null;
  }

  /** @param {number} delay */
  #retryIn(delay) {
    if (this.#retryTimer !== null) this.#clearTimeout(this.#retryTimer);
    this.#retryTimer = this.#setTimeout(() => {
      this.#retryTimer = null;
      if (!this.#closed) this.#open();
    }, delay);
  }

  // The browser coming back online, or the page coming into view, is a
  // good moment to try at once rather than at the end of a pause.
  #listenForWakeups() {
    if (this.#wakeups) return;
    this.#wakeups = new AbortController();
    const options = {signal: this.#wakeups.signal};
    const wake = () => {
      if (this.#retryTimer === null || this.#closed) return;
      this.#clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
      this.#open();
    };
    globalThis.addEventListener?.("online", wake, options);
    const document = /** @type {any} */ (globalThis).document;
    document?.addEventListener?.("visibilitychange", () => {
      if (document.visibilityState === "visible") wake();
    }, options);
  }

  #dropSocket() {
    this.#clearGreetingTimer();
    if (this.#retryTimer !== null) this.#clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    if (this.#featuresTimer !== null) this.#clearTimeout(this.#featuresTimer);
    this.#featuresTimer = null;
    const socket = this.#socket;
    this.#socket = null;
    this.#version = null;
    this.#features = null;
    this.#current = false;
    if (socket) {
      socket.onmessage = null;
      socket.onclose = null;
      socket.close();
    }
  }

  /** @returns {Promise<{version: string, features: string[]}>} */
  #whenReady() {
    if (this.#features !== null && this.#version !== null) {
      return Promise.resolve({version: this.#version, features: this.#features});
    }
    if (this.#barred) return Promise.reject(this.#barred);
    if (!this.#ready) {
      /** @type {(v: any) => void} */
      let resolve = () => {};
      /** @type {(e: any) => void} */
      let reject = () => {};
      const promise = new Promise((yes, no) => ((resolve = yes), (reject = no)));
      this.#ready = {promise, resolve, reject};
    }
    return this.#ready.promise;
  }

  // The agent handles requests in order: its answer to "features" marks
  // the end of everything asked before it.
  #probe() {
    this.#sendNow({type: "features", content: this.#features ?? []});
  }

  /** @param {object} message */
  #sendNow(message) {
    this.#socket?.send(JSON.stringify(message));
  }

  /** @param {string} type @param {any} detail */
  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, {detail}));
  }

  // Messages from the agent: the board model and events first, then the
  // request awaiting its answer. Fields of the wrong type are left out, and
  // a message that says nothing usable is ignored; nothing of a message is
  // trusted to be what the protocol says it is.
  /** @param {Record<string, any>} message */
  #receive(message) {
    this.#emit("message", {message});
    const content = message.content;
    switch (message.type) {
      case "features":
        if (this.#features === null) {
          // An answer that is no list is no answer: the wait decides.
          if (!Array.isArray(content)) return;
          this.#answersFeatures = true;
          this.#featuresKnown(strings(content));
          return;
        }
        break;
      case "arduino_status": {
        if (typeof content !== "string") return;
        /** @type {{status: string, port?: string, reason?: string}} */
        const detail = {status: content};
        if (typeof message.serial_port === "string") detail.port = message.serial_port;
        if (typeof message.reason === "string") detail.reason = message.reason;
        this.#boardStatus(content, detail.port);
        this.#emit("board", detail);
        break;
      }
      case "flash":
        if (content === "success") this.#flashed();
        else if (content === "fail") this.#flashFailed(message.kind);
        break;
      case "serial_scan":
        this.#emit("scan", {ports: Array.isArray(content) ? strings(content) : []});
        break;
      case "input":
        if (isObject(content) && (typeof content.id === "number" || typeof content.id === "string")) {
          this.#emit("key", {id: content.id, pressed: content.value === 1});
        }
        break;
      case "state":
        if (typeof content === "string") this.#emit("state", {text: content});
        break;
      case "flash_progress":
        if (isProgress(content)) {
          this.#emit("progress", {phase: content.phase, percent: content.percent});
        }
        break;
      case "handover":
        this.#current = false;
        this.#handedOver = true;
        this.#emit("handover", {content: typeof content === "string" ? content : ""});
        this.#failAll(new RequestError("handover", HANDED_OVER));
        return;
    }
    const active = this.#active;
    if (!active) return;
    if (active.pending) {
      if (message.type === "features") this.#settle(active, active.pending);
      return;
    }
    const outcome = active.verdict?.take(message);
    if (!outcome) return;
    if (outcome.confirm) active.pending = outcome.confirm;
    else this.#settle(active, outcome);
  }

  // The board-state model: each status moves it as the guide's diagram does.

  #resetBoardModel() {
    this.#checking = null;
    this.#beforeFlash = null;
    this.#flashing = null;
    this.#restartCause = null;
    this.#setBoard({state: "no_board", firmware: null, verified: false});
  }

  /** @param {string} firmware @param {string|undefined} port */
  #startCheck(firmware, port) {
    this.#checking = firmware;
    this.#checkOpened = false;
    this.#restartCause = null;
    const named = port !== undefined && port !== "auto_scan";
    this.#setBoard({state: "checking", firmware: null, verified: false, ...(named ? {port} : {})});
  }

  /** @param {string} status @param {string|undefined} port */
  #boardStatus(status, port) {
    const state = this.#board.state;
    switch (status) {
      case "connected": {
        if (state === "checking") {
          if (port === undefined) return;
          this.#checkOpened = true;
          this.#setBoard({port});
          return;
        }
        if (state === "flashing") return;
        // The agent reopened the port on its own: the board restarted.
        const cause = state === "just_flashed" ? "flashed" : "reopened";
        /** @type {Partial<BoardState>} */
        const change = port !== undefined ? {port} : {};
        // A verdict follows when the agent knows the firmware to ask for.
        if (state === "just_flashed" || (state === "reconnecting" && this.#board.firmware !== null)) {
          this.#restartCause = cause;
          this.#restartFirmware = cause === "flashed" ? this.#flashing : this.#board.firmware;
          this.#setBoard(change);
          return;
        }
        this.#setBoard({...change, state: "unverified", firmware: null, verified: false});
        this.#restarted(cause);
        return;
      }
      case "flashed":
      case "wrong_firmware": {
        const cause = this.#restartCause;
        const firmware = state === "checking" ? this.#checking : cause ? this.#restartFirmware : this.#board.firmware;
        // In a check, only the verdict after the port was opened counts: the
        // board's reader may have spoken just before.
        if (state === "checking" ? !this.#checkOpened : !cause && state !== "unverified") return;
        this.#checking = null;
        this.#restartCause = null;
        if (status === "flashed") this.#setBoard({state: "ready", firmware, verified: true});
        else this.#setBoard({state: "unverified", firmware: null, verified: false});
        if (cause) this.#restarted(cause);
        return;
      }
      case "reconnecting":
        if (state === "ready" || state === "unverified" || state === "just_flashed") {
          this.#restartCause = null;
          this.#setBoard({state: "reconnecting", verified: false});
        }
        return;
      case "disconnected":
        this.#checking = null;
        this.#restartCause = null;
        this.#setBoard({state: "no_board", firmware: null, verified: false});
        return;
    }
  }

  #flashed() {
    if (this.#board.state !== "flashing") return;
    this.#setBoard({state: "just_flashed", firmware: null, verified: false});
  }

  /** @param {unknown} kind */
  #flashFailed(kind) {
    if (this.#board.state !== "flashing") return;
    // A refused image never touched the board: it runs on as before.
    if (kind === "bad_image" && this.#beforeFlash) this.#setBoard(this.#beforeFlash);
    else this.#setBoard({state: "no_board", firmware: null, verified: false});
    this.#beforeFlash = null;
  }

  /** @param {"reopened"|"flashed"} cause */
  #restarted(cause) {
    this.#emit("restarted", {port: this.#board.port, cause});
  }

  /** @param {Partial<BoardState>} change */
  #setBoard(change) {
    const next = {...this.#board, ...change};
    const was = this.#board;
    if (next.state === was.state && next.port === was.port && next.firmware === was.firmware &&
        next.verified === was.verified) {
      return;
    }
    this.#board = Object.freeze(next);
    this.#emit("boardchange", this.#board);
  }

  // Requests, one at a time.

  /**
   * @param {object[]} messages what the request may send, checked against the agent's limits
   * @param {"check"|"run"|"output"|"flash"} type
   * @param {RequestOptions} options
   * @param {(sender: Sender) => Verdict|null} start sends the request; returns what settles it, or null when sending does
   * @returns {Promise<any>}
   */
  #request(messages, type, options, start) {
    return new Promise((resolve, reject) => {
      if (this.#closed) {
        return reject(new RequestError("closed", "the client is not connected; call connect() first"));
      }
      // Its answers would go to the newer frontend.
      if (this.#handedOver) return reject(new RequestError("handover", HANDED_OVER));
      if (this.#barred) return reject(this.#barred);
      const signal = options.signal;
      if (signal?.aborted) return reject(aborted(signal));
      const limit = type === "flash" ? LIMITS.flash : type === "output" ? LIMITS.output : LIMITS.other;
      for (const message of messages) {
        const size = wireSize(message);
        if (size > limit) {
          return reject(new RequestError("too_big", `the ${type} message would be ${size} bytes; the agent takes at most ${limit}`));
        }
      }
      /** @type {Entry} */
      const entry = {
        messages, start, signal, resolve, reject,
        timeout: options.timeout ?? this.#timeouts[type],
        timer: null, verdict: null, pending: null,
        onAbort: () => this.#giveUp(entry, aborted(signal)),
      };
      signal?.addEventListener("abort", entry.onAbort, {once: true});
      this.#queue.push(entry);
      if (!this.#isReady()) this.#armWait(entry);
      this.#next();
    });
  }

  #isReady() {
    return this.#socket !== null && this.#features !== null && !this.#draining;
  }

  // A request waiting for the agent (its greeting, or the end of a request
  // given up) waits at most its time-out; one waiting behind a request under
  // way is bounded by that one's.
  /** @param {Entry} entry */
  #armWait(entry) {
    if (entry.timer !== null) return;
    entry.timer = this.#setTimeout(() => {
      entry.timer = null;
      this.#giveUp(entry, new RequestError("timeout", `no agent answered within ${entry.timeout / 1000} s`));
    }, entry.timeout);
  }

  #next() {
    if (!this.#isReady()) return;
    for (const entry of this.#queue) {
      if (entry.timer !== null) this.#clearTimeout(entry.timer);
      entry.timer = null;
    }
    const confirms = this.#answersFeatures;
    while (!this.#active && this.#queue.length > 0 && this.#isReady()) {
      const entry = /** @type {Entry} */ (this.#queue.shift());
      let verdict;
      try {
        verdict = entry.start({send: (m) => this.#sendNow(m), confirms, probe: () => this.#probe()});
      } catch (error) {
        this.#finish(entry);
        entry.reject(error);
        continue;
      }
      if (verdict === null) {
        this.#finish(entry);
        entry.resolve(undefined);
        continue;
      }
      entry.verdict = verdict;
      this.#active = entry;
      entry.timer = this.#setTimeout(() => {
        entry.timer = null;
        this.#giveUp(entry, new RequestError("timeout", `the agent did not answer within ${entry.timeout / 1000} s`));
      }, entry.timeout);
    }
  }

  /** @param {Entry} entry */
  #finish(entry) {
    if (entry.timer !== null) this.#clearTimeout(entry.timer);
    entry.timer = null;
    entry.signal?.removeEventListener("abort", entry.onAbort);
  }

  /** @param {Entry} entry @param {Outcome} outcome */
  #settle(entry, outcome) {
    this.#finish(entry);
    if (this.#active === entry) this.#active = null;
    if (outcome.error) entry.reject(outcome.error);
    else entry.resolve(outcome.value);
    this.#next();
  }

  // A request that times out or is aborted fails at once. If it was sent,
  // the agent is still at it: its late answers must not settle the next
  // request, so the next waits until the agent answered "features" asked
  // behind it (an agent without extensions gives no such sign).
  /** @param {Entry} entry @param {RequestError} error */
  #giveUp(entry, error) {
    const index = this.#queue.indexOf(entry);
    if (index >= 0) {
      this.#queue.splice(index, 1);
      this.#finish(entry);
      entry.reject(error);
      return;
    }
    if (this.#active !== entry) return;
    this.#finish(entry);
    this.#active = null;
    entry.reject(error);
    if (this.#answersFeatures && this.#socket) {
      this.#draining = true;
      for (const waiting of this.#queue) this.#armWait(waiting);
      /** @type {Entry} */
      const drain = {
        messages: [], start: () => null, signal: undefined, resolve: () => {}, reject: () => {},
        timeout: 0, timer: null, onAbort: () => {}, pending: null,
        verdict: {take: (m) => (m.type === "features" ? {value: undefined} : null)},
      };
      this.#active = drain;
      this.#probe();
      drain.resolve = () => {
        this.#draining = false;
      };
      return;
    }
    this.#next();
  }

  // Fails the request under way and those waiting.
  /** @param {RequestError} error */
  #failAll(error) {
    const waiting = this.#active ? [this.#active, ...this.#queue] : [...this.#queue];
    this.#active = null;
    this.#queue = [];
    this.#draining = false;
    for (const entry of waiting) {
      this.#finish(entry);
      entry.reject(error);
    }
  }
}

/** @param {AbortSignal|undefined} signal */
function aborted(signal) {
  const why = signal?.reason instanceof Error ? ": " + signal.reason.message : "";
  return new RequestError("aborted", "the request was given up" + why);
}

/** @param {unknown} value @returns {value is Record<string, any>} */
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
/** @param {unknown[]} list @returns {string[]} */
const strings = (list) => list.filter((item) => typeof item === "string");
/** @param {unknown} content @returns {content is FlashProgress} */
const isProgress = (content) =>
  isObject(content) && typeof content.phase === "string" && typeof content.percent === "number";

/** @param {Record<string, any>} message @returns {Outcome} */
function refusal(message) {
  let kind = message.content;
  if (message.type === "flash") kind = message.kind === "bad_image" ? "bad_image" : "flash_failed";
  const known = typeof kind === "string" && Object.prototype.hasOwnProperty.call(PLAIN_REASONS, kind);
  if (!known) kind = "flash_failed";
  const reason = typeof message.reason === "string" ? message.reason : PLAIN_REASONS[kind];
  return {error: new RequestError(kind, reason)};
}

// "disconnected" is also what a check cut short by the agent stopping
// ends with: it holds only if the agent still answers behind it.
/** @param {Outcome} outcome @param {Sender} sender @returns {Outcome} */
function confirmed(outcome, sender) {
  if (!sender.confirms) return outcome;
  sender.probe();
  return {confirm: outcome};
}

// A check: "connected" with the port, then "flashed", "wrong_firmware" or
// (board lost meanwhile) "disconnected"; or "disconnected" alone when no
// port could be opened.
/** @param {string} firmware @param {Sender|null} sender @returns {Verdict} */
function checkVerdict(firmware, sender) {
  /** @type {string|null} */
  let port = null;
  /** @type {string[]} */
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
      if (message.content === "disconnected") return sender ? confirmed(refusal(message), sender) : refusal(message);
      if (port === null) return null;  // the board's reader, before the check began
      if (message.content === "flashed") return {value: {port, firmware, candidates}};
      if (message.content === "wrong_firmware") return refusal(message);
      return null;
    },
  };
}

// A run: the messages of a check when the agent checks first, then the
// answer to the "features" sent behind it, since the agent says nothing
// when it only starts the program. With `checkFirst`, the client's own
// check (on the port it knows) comes before, and the run only after its
// success.
/**
 * @param {string} firmware @param {Sender} sender @param {object} run @param {boolean} checkFirst
 * @returns {Verdict}
 */
function runVerdict(firmware, sender, run, checkFirst) {
  let check = checkVerdict(firmware, checkFirst ? sender : null);
  /** @type {Outcome|null} */
  let outcome = null;
  /** @type {BoardCheck|null} */
  let checked = null;
  let running = false;
  /** @returns {Outcome|null} */
  const start = () => {
    running = true;
    check = checkVerdict(firmware, null);
    sender.send(run);
    if (!sender.confirms) return {value: checked};
    sender.probe();
    return null;
  };
  if (!checkFirst) start();
  return {
    take(message) {
      if (!running) {
        const verdict = check.take(message);
        if (verdict === null || verdict.error || verdict.confirm) return verdict;
        checked = verdict.value;
        return start();
      }
      if (message.type === "features") return outcome ?? {value: checked};
      if (outcome === null) outcome = check.take(message);
      return null;
    },
  };
}

// A flash: "flash" "success" or "fail"; "disconnected" when no port was found.
/** @param {((progress: FlashProgress) => void)|undefined} onProgress @returns {Verdict} */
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
