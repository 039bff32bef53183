#include "store/schema.hpp"

namespace pebblix::store {
namespace {

// The thread schema. It also turns an older flat message list into one chain per thread: each
// message hangs below the latest earlier message of its thread, and the leaf is the latest
// message in that same order, so the whole old history stays on the chain.
constexpr const char* kThreadSchema = R"sql(
CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    rollout_path TEXT,
    preview TEXT NOT NULL,
    ephemeral INTEGER NOT NULL,
    model_provider TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    status TEXT NOT NULL,
    path TEXT,
    cwd TEXT NOT NULL,
    cli_version TEXT NOT NULL,
    source TEXT NOT NULL,
    title TEXT,
    sandbox_policy TEXT,
    approval_mode TEXT,
    archived INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    git_sha TEXT,
    git_branch TEXT,
    git_origin_url TEXT,
    memory_mode TEXT
);
CREATE INDEX IF NOT EXISTS idx_threads_updated_at ON threads(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_threads_archived_at ON threads(archived_at DESC);
CREATE INDEX IF NOT EXISTS idx_threads_archived_updated ON threads(archived, updated_at DESC);

CREATE TABLE IF NOT EXISTS thread_dynamic_tools (
    thread_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    input_schema TEXT NOT NULL,
    PRIMARY KEY (thread_id, position),
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    item_json TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_thread_created_at ON messages(thread_id, created_at ASC);

CREATE TABLE IF NOT EXISTS checkpoints (
    thread_id TEXT NOT NULL,
    checkpoint_id TEXT NOT NULL,
    state_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (thread_id, checkpoint_id),
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_thread_created_at ON checkpoints(thread_id, created_at DESC);

CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    progress INTEGER,
    detail TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_updated_at ON jobs(updated_at DESC);

ALTER TABLE messages ADD COLUMN parent_entry_id INTEGER NULL;
UPDATE messages SET parent_entry_id = (
    SELECT earlier.id FROM messages AS earlier
    WHERE earlier.thread_id = messages.thread_id
      AND (earlier.created_at < messages.created_at
           OR (earlier.created_at = messages.created_at AND earlier.id < messages.id))
    ORDER BY earlier.created_at DESC, earlier.id DESC
    LIMIT 1
);
CREATE INDEX idx_messages_parent_entry_id ON messages(parent_entry_id);

ALTER TABLE threads ADD COLUMN current_leaf_id INTEGER NULL;
UPDATE threads SET current_leaf_id = (
    SELECT m.id FROM messages AS m
    WHERE m.thread_id = threads.id
    ORDER BY m.created_at DESC, m.id DESC
    LIMIT 1
);

PRAGMA user_version = 1;
)sql";

// Branch, leaf, control node and candidate rows each point at a workflow_runs row and are declared
// to go with it. A removed branch is declared to leave its leaf and candidate rows behind with
// branch_run_id set to NULL, which is why that column is nullable in both. SQLite acts on such
// clauses just on connections that have foreign key enforcement switched on. IF NOT EXISTS keeps a
// table already in the file, rows and columns as they are.
constexpr const char* kWorkflowTraceSchema = R"sql(
CREATE TABLE IF NOT EXISTS workflow_runs (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL,
    goal TEXT NOT NULL,
    status TEXT NOT NULL,
    input_hash TEXT,
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS branch_runs (
    id TEXT PRIMARY KEY,
    workflow_run_id TEXT NOT NULL,
    branch_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    result_json TEXT NOT NULL DEFAULT '{}',
    FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS leaf_runs (
    id TEXT PRIMARY KEY,
    workflow_run_id TEXT NOT NULL,
    branch_run_id TEXT,
    leaf_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    input_hash TEXT,
    status TEXT NOT NULL,
    output_json TEXT NOT NULL DEFAULT '{}',
    artifacts_json TEXT NOT NULL DEFAULT '[]',
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (branch_run_id) REFERENCES branch_runs(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS control_node_runs (
    id TEXT PRIMARY KEY,
    workflow_run_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    selected_children_json TEXT NOT NULL DEFAULT '[]',
    result_json TEXT NOT NULL DEFAULT '{}',
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS teacher_candidates (
    id TEXT PRIMARY KEY,
    workflow_run_id TEXT NOT NULL,
    control_node_run_id TEXT NOT NULL,
    candidate_id TEXT NOT NULL,
    branch_run_id TEXT,
    score REAL,
    passed INTEGER,
    rationale_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    FOREIGN KEY (workflow_run_id) REFERENCES workflow_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (control_node_run_id) REFERENCES control_node_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (branch_run_id) REFERENCES branch_runs(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_workflow_runs_status_started_at
    ON workflow_runs(status, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_workflow_started_at
    ON workflow_runs(workflow_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_branch_runs_workflow_run_id ON branch_runs(workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_branch_runs_branch_id ON branch_runs(branch_id);
CREATE INDEX IF NOT EXISTS idx_leaf_runs_workflow_run_id ON leaf_runs(workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_leaf_runs_replay_lookup
    ON leaf_runs(workflow_run_id, leaf_id, input_hash);
CREATE INDEX IF NOT EXISTS idx_control_node_runs_workflow_run_id
    ON control_node_runs(workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_control_node_runs_node_id ON control_node_runs(node_id);
CREATE INDEX IF NOT EXISTS idx_teacher_candidates_workflow_run_id
    ON teacher_candidates(workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_teacher_candidates_control_node_run_id
    ON teacher_candidates(control_node_run_id);

PRAGMA user_version = 2;
)sql";

// The chain counts kept in the file. Every change that can alter a chain (a message added,
// removed or relinked, a thread's leaf moved, a thread added or removed) moves the generation
// in the writer's own transaction, by trigger, whoever the writer is; a kept count is true only
// for the generation it was stored with.
constexpr const char* kChainCountSchema = R"sql(
CREATE TABLE IF NOT EXISTS chain_generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL
);
INSERT OR IGNORE INTO chain_generation (id, generation) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS chain_counts (
    thread_id TEXT PRIMARY KEY,
    generation INTEGER NOT NULL,
    count INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS chain_generation_message_added AFTER INSERT ON messages
BEGIN UPDATE chain_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS chain_generation_message_removed AFTER DELETE ON messages
BEGIN UPDATE chain_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS chain_generation_message_relinked AFTER UPDATE OF id, parent_entry_id ON messages
BEGIN UPDATE chain_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS chain_generation_thread_added AFTER INSERT ON threads
BEGIN UPDATE chain_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS chain_generation_thread_removed AFTER DELETE ON threads
BEGIN UPDATE chain_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS chain_generation_leaf_moved AFTER UPDATE OF id, current_leaf_id ON threads
BEGIN UPDATE chain_generation SET generation = generation + 1; END;

PRAGMA user_version = 3;
)sql";

// One script in one transaction, the version set inside it; any failure rolls everything back so
// the file keeps its previous version and content. The version is read again under the write
// lock: another instance may have migrated while this one waited at BEGIN.
StoreResult<void> run_script(Connection& db, const char* script, const char* context,
                             int32_t from_below) {
  // The write lock comes before the version check, so no other connection can change the version
  // between the check and the script. Without it two instances could both read 0 and both run the
  // thread script, and the second would fail at ALTER TABLE because parent_entry_id is already
  // there.
  auto tx = Transaction::begin_immediate(db);
  if (!tx)
    return std::unexpected(std::move(tx.error()).context(context));
  auto version = read_user_version(db);
  if (!version)
    return std::unexpected(std::move(version.error()).context(context));
  // from_below is the version the script brings the file to. Say two instances both saw 0 and call
  // with 1: the first commits version 1, and the second then reads 1, finds 1 >= 1 and returns
  // success without running anything. The guard rolls back its empty transaction.
  if (*version >= from_below)
    return {};
  if (auto r = db.exec(script); !r) {
    // r already holds its own copy of SQLite's message, so running ROLLBACK first cannot overwrite
    // the reported cause.
    tx->rollback();
    return std::unexpected(std::move(r.error()).context(context));
  }
  // COMMIT can fail after the whole script succeeded, for instance on a full disk. The guard then
  // still counts as open, so rollback has a transaction to end.
  if (auto r = tx->commit(); !r) {
    tx->rollback();
    return std::unexpected(std::move(r.error()).context(context));
  }
  return {};
}

} // namespace

StoreResult<int32_t> read_user_version(Connection& db) {
  auto v = db.pragma_number("user_version");
  if (!v)
    return std::unexpected(std::move(v.error()));
  // SQLite stores user_version as a signed 32-bit number, so narrowing from 64 bits loses nothing
  // and a negative version stays negative.
  return static_cast<int32_t>(*v);
}

// The starting version is read once and not refreshed, so each later condition also names the
// lower versions whose scripts have just run. A file at 1 skips the first script, goes to 2 with
// the second and to 3 with the third. Each script commits on its own and a failure ends the run:
// if the second fails on a new file, the file stays at 1 and the next call carries on from there.
StoreResult<void> migrate(Connection& db) {
  auto version = read_user_version(db);
  if (!version)
    return std::unexpected(std::move(version.error()));
  if (*version == 0) {
    // The last argument has to equal the user_version the script sets. A higher one would let a
    // second instance run the same script again.
    if (auto r = run_script(db, kThreadSchema, "failed to initialize thread schema", 1); !r)
      return r;
  }
  // For a file that began at 0, the thread script has been committed by now, so the file is at 1
  // or higher.
  if (*version == 0 || *version == 1) {
    if (auto r =
            run_script(db, kWorkflowTraceSchema, "failed to initialize workflow trace schema", 2);
        !r)
      return r;
  }
  // The triggers watch parent_entry_id and current_leaf_id, columns the thread script adds. The
  // bulk relinking of old messages therefore happens before the triggers exist and does not move
  // the generation. The lower bound matters too: a version of -1 would pass the check in
  // run_script, since -1 is below 3.
  if (*version >= 0 && *version <= 2) {
    if (auto r = run_script(db, kChainCountSchema, "failed to initialize chain count schema", 3);
        !r)
      return r;
  }
  return {};
}

} // namespace pebblix::store
