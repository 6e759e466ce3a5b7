// Types of quorvane.js, the client for the quorvane board agent.

/** The extensions the client asks every agent for. */
export declare const WANTED_FEATURES: readonly string[];

/** The agent's major version this client speaks to. */
export declare const AGENT_MAJOR: number;

export interface Backoff {
  /** delay in ms before the first retry */
  first: number;
  /** longest delay in ms between retries */
  most: number;
  /** each retry waits this much longer than the one before */
  factor: number;
  /** share of each delay taken off at random, 0 to 1 (default 0: none) */
  jitter?: number;
}

export declare const DEFAULT_BACKOFF: Readonly<Required<Backoff>>;

export type RequestType = "check" | "run" | "output" | "flash";

/** How long each request may take once sent, in ms. */
export declare const DEFAULT_TIMEOUTS: Readonly<Record<RequestType, number>>;

/** The agent's largest message of each type, in bytes of UTF-8. */
export declare const LIMITS: Readonly<{flash: number; output: number; other: number}>;

/** The delay before retry number `attempt` (0 for the first), jitter taken off. */
export declare function retryDelay(backoff: Backoff, attempt: number, random?: () => number): number;

/** The `output` contents a text is sent as, each message within `limit` bytes. */
export declare function splitOutput(text: string, limit?: number): string[];

/** What ended a connection, from its close code. */
export type CloseKind = "refused" | "protocol" | "too_big" | "agent_lost";
export declare function closeKind(code: number): CloseKind;

/** Why a request failed, or why the connection ended. */
export type FailureKind =
  | CloseKind
  | "disconnected"
  | "wrong_firmware"
  | "bad_image"
  | "flash_failed"
  | "timeout"
  | "handover"
  | "closed"
  | "aborted"
  | "incompatible";

/** A request that did not succeed; `reason` says why, in words. */
export declare class RequestError extends Error {
  constructor(kind: FailureKind, reason: string, close?: {code?: number; closeReason?: string});
  readonly kind: FailureKind;
  readonly reason: string;
  /** the WebSocket close code, when a close caused the failure */
  readonly code: number | undefined;
  /** the close frame's reason, when a close caused the failure */
  readonly closeReason: string | undefined;
}

export interface BoardCheck {
  /** the board's port */
  port: string;
  /** the firmware it was verified to run */
  firmware: string;
  /** ports an automatic scan offered, best first (empty when a port was named) */
  candidates: string[];
}

export type BoardStateName =
  | "no_board"
  | "checking"
  | "ready"
  | "unverified"
  | "reconnecting"
  | "flashing"
  | "just_flashed";

export interface BoardState {
  readonly state: BoardStateName;
  /** the last port the board was known on, or null */
  readonly port: string | null;
  /** the firmware the board was verified to run, or null */
  readonly firmware: string | null;
  readonly verified: boolean;
}

export interface FlashProgress {
  phase: "writing" | "reading";
  /** 0 to 100, for each phase */
  percent: number;
}

export interface RequestOptions {
  /** ms from sending to the answer, and the longest wait for the agent before sending */
  timeout?: number;
  /** gives the request up: it rejects with kind "aborted" */
  signal?: AbortSignal;
}

export interface BoardOptions extends RequestOptions {
  /** a port name; absent or "auto_scan" lets the agent scan */
  port?: string;
}

export interface FlashOptions extends RequestOptions {
  /** the firmware name ("tm1638") */
  firmware: string;
  /** the board model (default "uno") */
  model?: string;
  /** the bootloader generation (default "v2") */
  programmer?: "v2" | "v1";
  /** Intel HEX text to write instead of the image delivered with the agent */
  hex?: string;
  onProgress?: (progress: FlashProgress) => void;
}

export interface ClientOptions {
  /** the agent's WebSocket (default ws://localhost:8765/) */
  url?: string;
  backoff?: Backoff;
  /** ms between attempts while refused or incompatible (default 30000) */
  slowRetry?: number;
  /** extensions to ask for (default WANTED_FEATURES) */
  features?: string[];
  /** ms to wait for an answer to "features" (default 2000) */
  featuresTimeout?: number;
  /** ms to wait for the greeting once connected (default 10000) */
  greetingTimeout?: number;
  /** defaults for each request's `timeout` */
  timeouts?: Partial<Record<RequestType, number>>;
  /** for tests */
  WebSocket?: typeof WebSocket;
  setTimeout?: (f: () => void, ms: number) => unknown;
  clearTimeout?: (id: any) => void;
  random?: () => number;
}

export interface AgentInfo {
  version: string;
  features: string[];
}

/** Each event of the client, by name: a CustomEvent with this `detail`. */
export interface QuorvaneEventMap {
  /** the agent greeted and said which extensions it has */
  agent: CustomEvent<AgentInfo>;
  /** an open connection ended; the client tries again */
  agentlost: CustomEvent<{kind: CloseKind; code: number; reason: string}>;
  /** the agent is absent; the next attempt comes in `delay` ms */
  retry: CustomEvent<{attempt: number; delay: number}>;
  /** the agent refuses this page (close codes 4000-4099); `reason` says why */
  refused: CustomEvent<{code: number; reason: string}>;
  /** the agent's version is of another major version */
  incompatible: CustomEvent<{version: string; supported: string}>;
  /** every "arduino_status" */
  board: CustomEvent<{status: string; port?: string; reason?: string}>;
  /** `client.board` changed */
  boardchange: CustomEvent<BoardState>;
  /** the board restarted: its program stopped and its text is gone */
  restarted: CustomEvent<{port: string | null; cause: "reopened" | "flashed"}>;
  /** the ports an automatic scan offered, best first */
  scan: CustomEvent<{ports: string[]}>;
  /** a key of the board */
  key: CustomEvent<{id: number | string; pressed: boolean}>;
  /** a state line of the board */
  state: CustomEvent<{text: string}>;
  /** a flash's progress */
  progress: CustomEvent<FlashProgress>;
  /** a newer frontend took over */
  handover: CustomEvent<{content: string}>;
  /** every message from the agent, parsed, first of all */
  message: CustomEvent<{message: Record<string, unknown>}>;
}

export declare class QuorvaneClient extends EventTarget {
  constructor(options?: ClientOptions);
  readonly url: string;
  /** the agent's version once greeted, else null */
  readonly version: string | null;
  /** extensions the agent has; null until known */
  readonly features: string[] | null;
  /** true while this is the agent's current frontend */
  readonly current: boolean;
  /** the board as the agent's messages describe it (a frozen object) */
  readonly board: BoardState;

  connect(): Promise<AgentInfo>;
  reconnect(): Promise<AgentInfo>;
  close(): void;
  check(firmware: string, options?: BoardOptions): Promise<BoardCheck>;
  run(firmware: string, options?: BoardOptions): Promise<BoardCheck | null>;
  output(text: string, options?: RequestOptions): Promise<void>;
  flash(options: FlashOptions): Promise<void>;

  addEventListener<K extends keyof QuorvaneEventMap>(
    type: K,
    listener: (this: QuorvaneClient, event: QuorvaneEventMap[K]) => unknown,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof QuorvaneEventMap>(
    type: K,
    listener: (this: QuorvaneClient, event: QuorvaneEventMap[K]) => unknown,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}
