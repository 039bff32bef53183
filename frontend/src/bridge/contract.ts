// What crosses between the page, the program and the work frame. The C++ tests read the command
// names, kinds and argument names below and compare them with the dispatcher's table, so keep
// each command in the form `name: Async<…>` or `name: AtOnce<…>`, its arguments an object type
// written out or an interface of this file.

/** The error value of a failed command body. */
export type AppErrorValue =
  { DbOpen: string } | { DbOp: string } | { Deepseek: string } | "NoApiKey";

/** What an invoke rejects with: a body's error, or a plain text for argument errors and
 * unknown names. */
export type InvokeError = AppErrorValue | string;

/** One chat message as the turns exchange it. */
export interface ChatTurn {
  role: string;
  content: string;
}

/** One message of a history page; `id` is the store's row id. */
export interface HistoryTurn {
  role: string;
  content: string;
  created_at: number;
  id?: number;
}

/** One work of the gallery; `path` is absent when the work has no folder. */
export interface Work {
  id: number;
  title: string;
  created_at: number;
  html: string;
  path?: string;
  pinned: boolean;
  /** The program stopped this work's page when it held the window: nothing opens it by itself. */
  stuck?: boolean;
}

export interface AgentResult {
  output: string;
  model: string;
  input_tokens: number;
  output_tokens: number;
  tool_calls: number;
  status: string;
  session_id: string | null;
}

export interface AskResult {
  project_dir: string;
  project_url: string;
  agent_result: AgentResult;
  is_continuation: boolean;
}

export interface TokenCounts {
  prompt: number;
  completion: number;
  total: number;
}

export interface DirectAskResult {
  html: string;
  history_count: number;
  tokens: TokenCounts;
}

export interface ProjectDreamReport {
  project: string;
  requirements: number;
  decisions: number;
}

export type DreamRunResult =
  | { status: "skip"; reason: string }
  | { status: "fail"; reason: string; consecutive_failures?: number }
  | {
      status: "ok";
      removed: number;
      pinned: number;
      themes: string[];
      total_dreams: number;
      project_dreams: ProjectDreamReport[];
    };

export interface InstantProjectResult {
  project_dir: string;
  project_url: string;
}

export interface KeyringIndexEntry {
  service: string;
  account: string;
  created_at: string;
}

// Optional arguments may also be sent as null.
type Opt<T> = T | null | undefined;

export interface AskArgs {
  prompt: string;
  display?: Opt<string>;
  attachmentPath?: Opt<string>;
  history?: Opt<ChatTurn[]>;
  locale?: Opt<string>;
  currentProjectDir?: Opt<string>;
  persistUser?: Opt<boolean>;
  /** The page's name for this turn; the stop of the turn names it too. */
  turnId?: Opt<string>;
}

export interface ShareCardArgs {
  projectDir: string;
  title: string;
  kidName?: Opt<string>;
  locale?: Opt<string>;
}

type NoArgs = Record<string, never>;
/** Runs on a thread of its own; may run beside anything else. */
export interface Async<A, R> {
  kind: "async";
  args: A;
  result: R;
}
/** Runs on the one serial worker, in delivery order. */
export interface AtOnce<A, R> {
  kind: "at_once";
  args: A;
  result: R;
}

export interface Commands {
  ask_xiaomu: Async<AskArgs, AskResult>;
  ask_pebblix: Async<
    { prompt: string; userText?: Opt<string>; turnId?: Opt<string> },
    DirectAskResult
  >;
  /** Stops the turn asked for under `turnId`, whether it has come yet or not; without one, the
   * turn that runs and those waiting behind it. */
  cancel_xiaomu: Async<{ turnId?: Opt<string> }, boolean>;
  force_close: Async<NoArgs, null>;
  new_project: Async<NoArgs, null>;
  reset_dw_session: Async<NoArgs, null>;
  clear_all_works: Async<NoArgs, number>;
  run_dream_consolidation: Async<NoArgs, DreamRunResult>;
  create_instant_project: AtOnce<{ name: string; html: string }, InstantProjectResult>;
  cleanup_workspace_junk: AtOnce<NoArgs, number>;
  save_image_attachment: AtOnce<{ dataBase64: string; filename: string }, string>;
  write_debug_log: AtOnce<{ context: string; prompt: string; raw: string }, null>;
  read_debug_log: AtOnce<NoArgs, string>;
  load_history_page: AtOnce<{ offset: number; limit: number }, HistoryTurn[]>;
  prune_old_messages: AtOnce<{ beforeId: number }, number>;
  load_works: AtOnce<NoArgs, Work[]>;
  set_work_title: AtOnce<{ path: string; title: string }, null>;
  toggle_pin: AtOnce<{ id: number }, boolean>;
  delete_work: AtOnce<{ workId: number; path?: Opt<string> }, null>;
  save_to_desktop: AtOnce<{ workId: number; title: string }, string>;
  make_share_card: AtOnce<ShareCardArgs, string>;
  read_project_index: AtOnce<{ projectDir: string }, string>;
  read_project_index_clean: AtOnce<{ projectDir: string }, string>;
  reveal_in_folder: AtOnce<{ path: string }, null>;
  project_has_recent_index: AtOnce<{ projectDir: string; sinceMs: number }, boolean>;
  remember: AtOnce<{ text: string }, string>;
  read_memory: AtOnce<NoArgs, string | null>;
  recall_secure: AtOnce<NoArgs, string | null>;
  recall_password: AtOnce<{ service: string; account: string }, string | null>;
  forget_password: AtOnce<{ service: string; account: string }, null>;
  list_keyring_entries: AtOnce<NoArgs, KeyringIndexEntry[]>;
  set_parent_pin: AtOnce<{ pin: string }, null>;
  verify_parent_pin: AtOnce<{ pin: string }, boolean>;
  has_parent_pin: AtOnce<NoArgs, boolean>;
  kid_kv_set: AtOnce<{ projectDir: string; key: string; value: string }, null>;
  kid_kv_del: AtOnce<{ projectDir: string; key: string }, null>;
  kid_kv_clear: AtOnce<{ projectDir: string }, null>;
  /** The work the frame is about to show (null: none); the frame keeps to it. `written`: the
   * address the frame loads next, of a page a turn wrote. */
  set_shown_work: AtOnce<
    { folder: Opt<string>; written?: Opt<string> },
    "shown" | "pending" | "refused" | null
  >;
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];
/** Commands whose arguments are all optional may be invoked without an argument object. */
export type InvokeRest<C extends CommandName> =
  Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/** One line of the agent's output, forwarded unchanged: only `type` is sure to be there, and
 * every other member is the agent's own. */
export interface AgentEvent {
  type: string;
  [member: string]: unknown;
}

export interface Events {
  /** A piece of a direct turn's streamed reply; `char_count` counts the reply so far. */
  ask_progress: { char_count: number; delta: string };
  dw_event: AgentEvent;
  /** The agent wrote this page (at its call's result; at the announcement of an edit too). */
  work_streaming: { abs_path: string };
  /** The shell refused the work frame (or a frame in it) this address. */
  work_frame_refused: { uri: string };
  /** Any close of the window other than `force_close`. */
  close_request: null;
  /** The child stopped the shown work's dialogs: they are answered at once; its folder, or "". */
  work_stuck: { folder: string };
  /** The store was found damaged after start-up and set aside; a new one took its place. */
  store_broken: { kept: string };
  /** Sent once at set-up, before the page can listen. */
  backend_ready: boolean;
}

export type EventName = keyof Events;

/** What a work's page posts to the app page: its heartbeat; `page` is the id the program served
 * that page with (null for a page that may not save). Its saves never come this way. */
export type WorkFrameMessage = { type: "pebblix_iframe"; kind: "loaded"; page: string | null };
